// The Sweep panel: the steady state over one or two constants (lin, log or
// a list), any of its outputs as a line or a heat map with the variants
// that have no steady state marked; the CSV and description that
// cellbalance-sweep --steady gives the same rows from.

import { get, post } from './api.js';
import { chart, draw } from './charts.js';
import { clearErrors, download, element, setState, showErrors, shown } from './util.js';

const pollEvery = 150;  // ms between looks at a running sweep's progress

export class SweepPanel {
  constructor(names, studio) {
    this.panel = document.getElementById('sweep');
    this.names = names;
    this.studio = studio;
    this.axes = [
      { field: 'beta', kind: 'log', from: '0.005', to: '0.1', count: 8 },
      { field: 'pk', kind: 'log', from: '0.001', to: '0.03', count: 8 },
    ];
    this.output = 'na';
    chart('sweep-chart', 'sweep');
    this.buildEditor();
    document.getElementById('sweep-start').addEventListener('click', () => this.start());
    document.getElementById('sweep-stop').addEventListener('click', () => this.stop());
    document.getElementById('sweep-download').addEventListener('click', () => this.save('sweep.csv', 'text/csv'));
    document.getElementById('sweep-description-download').addEventListener('click', () => this.save('sweep.txt'));
  }

  buildEditor() {
    const box = document.getElementById('sweep-editor');
    box.replaceChildren();
    const fieldNames = this.names.fields.map((f) => f.name);
    this.axes.forEach((axis, i) => {
      const field = element('select', { 'data-field': `axes.${i}.field`, id: `sweep-${i}-field` }, ...fieldNames.map((f) => element('option', { text: f })));
      field.value = axis.field;
      field.addEventListener('change', () => { axis.field = field.value; });
      const kind = element('select', { id: `sweep-${i}-kind` }, ...['lin', 'log'].map((k) => element('option', { text: k })));
      kind.value = axis.kind;
      kind.addEventListener('change', () => { axis.kind = kind.value; });
      const text = (key, id) => {
        const input = element('input', { type: 'text', class: 'num', 'data-field': `axes.${i}.${key}`, id });
        input.value = String(axis[key]);
        input.addEventListener('input', () => { axis[key] = key === 'count' ? Number(input.value) : input.value.trim(); });
        return input;
      };
      const remove = element('button', { text: '×', onclick: () => { this.axes.splice(i, 1); this.buildEditor(); } });
      box.append(element('div', { class: 'row' }, field, kind, 'from', text('from', `sweep-${i}-from`),
        'to', text('to', `sweep-${i}-to`), text('count', `sweep-${i}-count`), 'values', remove));
      box.append(element('div', { class: 'message', 'data-field': `axes.${i}` }));
    });
    if (this.axes.length < this.names.limits.sweep_axes)
      box.append(element('button', { text: '+ constant', onclick: () => {
        this.axes.push({ field: 'pna', kind: 'log', from: '0.0001', to: '0.01', count: 10 });
        this.buildEditor();
      } }));
    const output = element('select', { id: 'sweep-output' },
      ...this.names.steady_columns.filter((c) => c.numeric).map((c) => element('option', { text: c.name })));
    output.value = this.output;
    output.addEventListener('change', () => { this.output = output.value; if (this.result) this.draw(this.result); });
    box.append(element('div', { class: 'row' }, 'show', output));
    box.append(element('div', { class: 'message', 'data-field': 'axes' }));
  }

  async start() {
    clearErrors(this.panel);
    setState(this.panel, 'busy');
    const answer = await post('/api/sweep', { cell: this.studio.cellPanel.cell, axes: this.axes });
    if (!answer.ok) {
      if (answer.body.field === 'cell') this.studio.cellRefused(answer.body);
      showErrors(this.panel, answer.body);
      setState(this.panel, 'error');
      return;
    }
    this.job = answer.body.job;
    document.getElementById('sweep-stop').disabled = false;
    this.poll(this.job);
  }

  async poll(job) {
    const answer = await get(`/api/jobs/${job}`);
    if (job !== this.job) return;
    const progress = document.getElementById('sweep-progress');
    if (answer.ok && answer.body.state === 'running') {
      const p = answer.body.progress;
      progress.max = Math.max(1, p.total);
      progress.value = p.done;
      setTimeout(() => this.poll(job), pollEvery);
      return;
    }
    document.getElementById('sweep-stop').disabled = true;
    if (!answer.ok || answer.body.status !== 200) {
      const body = answer.ok ? answer.body.result : answer.body;
      showErrors(this.panel, body.stopped ? { error: 'The sweep was stopped.' } : body);
      setState(this.panel, 'error');
      return;
    }
    progress.value = progress.max;
    this.result = answer.body.result;
    this.studio.results.sweep = this.result;
    document.getElementById('sweep-download').disabled = false;
    document.getElementById('sweep-description-download').disabled = false;
    await this.draw(this.result);
    setState(this.panel, 'ready');
  }

  async stop() {
    if (this.job) await post(`/api/jobs/${this.job}/stop`, {});
  }

  async save(name, type) {
    const answer = await get(`/api/jobs/${this.job}/files/${name}`);
    if (answer.ok) download(name, answer.body.text, type);
    if (name === 'sweep.txt') {
      const data = await get(`/api/jobs/${this.job}/files/datap1.txt`);
      if (data.ok) download('datap1.txt', data.body.text);
    }
  }

  draw(r) {
    const values = r.values[this.output];
    const failed = r.values.converged.map((c) => c !== 'yes');
    const failures = Object.entries(r.errors).map(([i, e]) => `variant ${i}: ${e}`);
    this.panel.querySelector('.panel-message').textContent = failures.length
      ? `${failures.length} of ${r.variants} variants have no steady state (marked ×); the first: ${failures[0]}` : '';
    if (r.axes.length === 1) {
      const x = r.axes[0];
      const log = this.axes[0]?.kind === 'log';
      return draw('sweep-chart', {
        tooltip: { trigger: 'axis', valueFormatter: (v) => shown(v) },
        grid: { left: 70, right: 30, top: 30, bottom: 50 },
        xAxis: { type: log ? 'log' : 'value', name: x.field, nameLocation: 'middle', nameGap: 28, scale: true },
        yAxis: { type: 'value', name: this.output, scale: true },
        series: [
          { name: this.output, type: 'line', data: x.values.map((v, i) => [v, failed[i] ? null : values[i]]), connectNulls: false },
          { name: 'no steady state', type: 'scatter', symbol: 'path://M0,0L10,10M10,0L0,10', symbolSize: 9, color: '#b3261e',
            data: x.values.map((v, i) => failed[i] ? [v, null] : null).filter(Boolean) },
        ],
      });
    }
    const [a, b] = r.axes;
    const data = [];
    const marks = [];
    let low = Infinity;
    let high = -Infinity;
    for (let i = 0; i < a.values.length; ++i)
      for (let j = 0; j < b.values.length; ++j) {
        const index = i * b.values.length + j;
        const v = values[index];
        if (failed[index] || v === null) {
          marks.push([i, j]);
          data.push([i, j, '-']);
        } else {
          data.push([i, j, v]);
          low = Math.min(low, v);
          high = Math.max(high, v);
        }
      }
    return draw('sweep-chart', {
      tooltip: { formatter: (p) => `${a.field} ${shown(a.values[p.value[0]])}, ${b.field} ${shown(b.values[p.value[1]])}: ${p.seriesName === 'no steady state' ? 'no steady state' : shown(p.value[2])}` },
      grid: { left: 80, right: 100, top: 20, bottom: 60 },
      xAxis: { type: 'category', name: a.field, nameLocation: 'middle', nameGap: 35, data: a.values.map(shown) },
      yAxis: { type: 'category', name: b.field, data: b.values.map(shown) },
      visualMap: { min: Number.isFinite(low) ? low : 0, max: Number.isFinite(high) ? high : 1, calculable: true, orient: 'vertical', right: 0, top: 'center',
        text: [this.output, ''], inRange: { color: ['#0d0887', '#7e03a8', '#cc4778', '#f89540', '#f0f921'] }, seriesIndex: 0 },
      series: [
        { name: this.output, type: 'heatmap', data, emphasis: { itemStyle: { borderColor: '#000', borderWidth: 1 } } },
        { name: 'no steady state', type: 'scatter', symbol: 'path://M0,0L10,10M10,0L0,10', symbolSize: 10, color: '#b3261e', data: marks },
      ],
    });
  }
}
