// The Fit panel: measurements from a table (the long CSV or TSV of
// cellbalance-fit: time, observable, value, sd, set), the constants to fit
// and their bounds chosen here, on the Cell panel's cell and the Experiment
// panel's protocol; the fit runs in the background with its progress, and
// shows the fitted curves over the data with their bands, the intervals and
// each constant's verdict. It saves the fit JSON, the fitted data file and
// the files cellbalance-fit reads to the same fit.

import { get, post } from './api.js';
import { chart, draw, ionColours } from './charts.js';
import { clearErrors, download, element, numberOrText, readFile, setState, showErrors, shown } from './util.js';

const pollEvery = 200;  // ms between looks at a running fit's progress

export class FitPanel {
  constructor(names, studio, initial) {
    this.panel = document.getElementById('fit');
    this.names = names;
    this.studio = studio;
    this.table = initial.fit_table ?? null;  // {name, text}
    this.options = { starts: 32, seed: 1, profile: true };
    // name -> {low, high}, the ones fitted; a fit file named on the command
    // line brings its own.
    this.constants = new Map((initial.fit?.constants ?? []).map((c) => [c.name, { low: String(c.low), high: String(c.high) }]));
    chart('fit-chart', 'fit');
    chart('fit-profile-chart', 'fit-profiles');
    this.buildEditor();
    document.getElementById('fit-upload').addEventListener('change', (e) => this.upload(e.target));
    document.getElementById('fit-start').addEventListener('click', () => this.start());
    document.getElementById('fit-stop').addEventListener('click', () => this.stop());
    document.getElementById('fit-download').addEventListener('click', () => this.save('fit.json', 'application/json'));
    document.getElementById('fit-data-download').addEventListener('click', () => this.save('fitted.txt'));
    document.getElementById('fit-report-download').addEventListener('click', () => this.save('fit.txt'));
    document.getElementById('fit-files-download').addEventListener('click', () => this.saveFiles());
  }

  request() {
    return {
      cell: this.studio.cellPanel.cell,
      protocol: this.studio.experiment.protocol,
      fit: {
        constants: [...this.constants].map(([name, b]) => ({ name, low: numberOrText(String(b.low)), high: numberOrText(String(b.high)) })),
        table: this.table, ...this.options,
      },
    };
  }

  buildEditor() {
    const box = document.getElementById('fit-editor');
    box.replaceChildren();
    box.append(element('div', { class: 'row' }, 'measurements: ',
      element('span', { class: 'note', id: 'fit-table-name', text: this.table ? this.table.name : 'none loaded' })));
    box.append(element('div', { class: 'message', 'data-field': 'fit.table' }));
    const head = element('tr', {}, ...['fit', 'constant', 'low', 'high'].map((t) => element('th', { text: t })));
    const rows = this.names.fittable.map((name) => {
      const fitted = this.constants.get(name);
      const box = element('input', { type: 'checkbox', id: `fit-use-${name}` });
      box.checked = Boolean(fitted);
      const low = element('input', { type: 'text', class: 'num', id: `fit-low-${name}`, 'data-field': `fit.constants.${name}` });
      const high = element('input', { type: 'text', class: 'num', id: `fit-high-${name}`, 'data-field': `fit.constants.${name}` });
      const value = Number(this.studio.cellPanel.cell.values[name]);
      low.value = String(fitted?.low ?? (value > 0 ? Number((value / 10).toPrecision(3)) : 1e-6));
      high.value = String(fitted?.high ?? (value > 0 ? Number((value * 10).toPrecision(3)) : 1));
      const update = () => {
        if (box.checked) this.constants.set(name, { low: low.value.trim(), high: high.value.trim() });
        else this.constants.delete(name);
      };
      for (const input of [box, low, high]) input.addEventListener('input', update);
      return element('tr', {}, element('td', {}, box), element('td', { text: name }), element('td', {}, low), element('td', {}, high));
    });
    box.append(element('table', { class: 'numbers' }, head, ...rows));
    box.append(element('div', { class: 'message', 'data-field': 'fit.constants' }));
    const option = (key, label) => {
      const input = element('input', { type: 'text', class: 'num', id: `fit-${key}`, 'data-field': `fit.${key}` });
      input.value = String(this.options[key]);
      input.addEventListener('input', () => { this.options[key] = numberOrText(input.value); });
      return [label, input];
    };
    const profile = element('input', { type: 'checkbox', id: 'fit-profile' });
    profile.checked = this.options.profile;
    profile.addEventListener('input', () => { this.options.profile = profile.checked; });
    box.append(element('div', { class: 'row' }, ...option('starts', 'starts'), ...option('seed', 'seed'),
      element('label', { class: 'check' }, profile, 'profiles')));
    box.append(element('div', { class: 'message', 'data-field': 'fit' }));
  }

  async upload(input) {
    const file = await readFile(input);
    input.value = '';
    if (!file) return;
    this.table = { name: file.name, text: file.text };
    document.getElementById('fit-table-name').textContent = file.name;
    clearErrors(this.panel);
  }

  async start() {
    clearErrors(this.panel);
    setState(this.panel, 'busy');
    for (const id of ['fit-download', 'fit-data-download', 'fit-report-download']) document.getElementById(id).disabled = true;
    const answer = await post('/api/fit', this.request());
    if (!answer.ok) {
      if (answer.body.field === 'cell') this.studio.cellRefused(answer.body);
      showErrors(this.panel, answer.body);
      setState(this.panel, 'error');
      return;
    }
    this.job = answer.body.job;
    document.getElementById('fit-stop').disabled = false;
    this.poll(this.job);
  }

  async poll(job) {
    const answer = await get(`/api/jobs/${job}`);
    if (job !== this.job) return;
    const progress = document.getElementById('fit-progress');
    if (answer.ok && answer.body.state === 'running') {
      const p = answer.body.progress;
      progress.max = Math.max(1, p.total);
      progress.value = p.done;
      document.getElementById('fit-progress-text').textContent = p.what ? `${p.what}: ${p.done} of ${p.total}` : '';
      setTimeout(() => this.poll(job), pollEvery);
      return;
    }
    document.getElementById('fit-stop').disabled = true;
    document.getElementById('fit-progress-text').textContent = '';
    if (!answer.ok || answer.body.status !== 200) {
      const body = answer.ok ? answer.body.result : answer.body;
      const p = body.progress;
      showErrors(this.panel, body.stopped ? { error: `The fit was stopped${p?.what ? ` after ${p.done} of ${p.total} ${p.what}` : ''}.` } : body);
      setState(this.panel, 'error');
      return;
    }
    progress.value = progress.max;
    this.result = answer.body.result;
    this.studio.results.fit = this.result;
    for (const id of ['fit-download', 'fit-data-download', 'fit-report-download'])
      document.getElementById(id).disabled = !(id !== 'fit-data-download' || this.result.fit.converged);
    document.getElementById('fit-report').textContent = this.result.report;
    this.showResult(this.result.fit);
    await Promise.all([this.drawCurves(this.result.fit), this.drawProfiles(this.result.fit)]);
    setState(this.panel, 'ready');
  }

  async stop() {
    if (this.job) await post(`/api/jobs/${this.job}/stop`, {});
  }

  async save(name, type) {
    const answer = await get(`/api/jobs/${this.job}/files/${name}`);
    if (answer.ok) download(name, answer.body.text, type);
  }

  async saveFiles() {
    const answer = await post('/api/fit/files', this.request());
    if (!answer.ok) {
      showErrors(this.panel, answer.body);
      return;
    }
    for (const [name, text] of Object.entries(answer.body.files)) download(name, text);
  }

  showResult(fit) {
    const box = document.getElementById('fit-result');
    box.replaceChildren();
    const summary = fit.converged
      ? `chi-square ${shown(fit.chi2)} on ${fit.dof} degrees of freedom, p = ${shown(fit.p_value)}; best of ${fit.starts.length} starts (${fit.same_minimum} at the same minimum)`
      : 'no start ended where the model has values';
    box.append(element('p', { class: 'explanation', text: summary, id: 'fit-summary' }));
    const head = element('tr', {}, ...['constant', 'value', '95% interval', 'from', 'verdict', 'bounds', ''].map((t) => element('th', { text: t })));
    const rows = Object.entries(fit.parameters).map(([name, p]) => {
      const interval = p.ci95 ? `[${shown(p.ci95[0])}, ${shown(p.ci95[1])}]` : '–';
      return element('tr', { 'data-constant': name }, element('th', { text: name }), element('td', { text: shown(p.value) }),
        element('td', { text: interval }), element('td', { text: p.interval ?? '' }),
        element('td', { text: (p.identifiability ?? '').replaceAll('_', ' ') }),
        element('td', { text: `[${shown(p.bounds[0])}, ${shown(p.bounds[1])}]` }),
        element('td', { text: p.at_bound ? 'at a bound' : '' }));
    });
    box.append(element('table', { class: 'numbers', id: 'fit-parameters' }, head, ...rows));
    for (const note of [...fit.unidentifiable.map((u) => u.text), ...fit.notes])
      box.append(element('p', { class: 'note', text: note }));
    const steady = fit.residuals.filter((r) => r.t === null);
    if (steady.length) {
      const head2 = element('tr', {}, ...['steady state', 'measured', 'sd', 'fitted', 'residual'].map((t) => element('th', { text: t })));
      box.append(element('table', { class: 'numbers' }, head2, ...steady.map((r) => element('tr', {},
        element('th', { text: r.observable }), element('td', { text: shown(r.measured) }), element('td', { text: shown(r.sd) }),
        element('td', { text: shown(r.fitted) }), element('td', { text: shown(r.residual) })))));
    }
  }

  // Each measured observable of a course: the data with error bars over the
  // fitted curve, its 95% band shaded.
  drawCurves(fit) {
    const panels = [];
    for (const curve of fit.curves)
      for (const observable of Object.keys(curve.values)) panels.push({ curve, observable });
    if (!panels.length)
      return draw('fit-chart', { title: { text: 'no time course among the data', left: 'center', top: 'middle', textStyle: { fontSize: 13, color: '#777' } } });
    const share = 88 / panels.length;
    const grid = panels.map((_, i) => ({ left: 72, right: 20, top: `${5 + i * share}%`, height: `${share - 8}%` }));
    const xAxis = panels.map(({ curve }, i) => ({ gridIndex: i, type: 'value', min: 0, max: curve.t.at(-1), name: i === panels.length - 1 ? 'time' : '', nameLocation: 'middle', nameGap: 25 }));
    const yAxis = panels.map(({ observable }, i) => ({ gridIndex: i, type: 'value', scale: true, name: observable, nameTextStyle: { align: 'left' } }));
    const series = [];
    panels.forEach(({ curve, observable }, i) => {
      const colour = ionColours[{ na: 'Na', k: 'K', l: 'Li', cl: 'Cl' }[observable]] ?? '#333';
      if (curve.low) {
        series.push({ name: `${observable} band`, type: 'line', xAxisIndex: i, yAxisIndex: i, showSymbol: false, stack: `band${i}`, lineStyle: { opacity: 0 },
          data: curve.t.map((t, k) => [t, curve.low[observable][k]]) });
        series.push({ name: `${observable} 95% band`, type: 'line', xAxisIndex: i, yAxisIndex: i, showSymbol: false, stack: `band${i}`, lineStyle: { opacity: 0 },
          areaStyle: { color: colour, opacity: 0.18 }, data: curve.t.map((t, k) => [t, curve.high[observable][k] - curve.low[observable][k]]) });
      }
      const stages = fit.data[curve.data]?.stages ?? [];
      series.push({ name: `${observable} fitted`, type: 'line', xAxisIndex: i, yAxisIndex: i, showSymbol: false, color: colour,
        data: curve.t.map((t, k) => [t, curve.values[observable][k]]),
        markLine: { silent: true, symbol: 'none', lineStyle: { type: 'dashed', color: '#999' },
          label: { formatter: (m) => m.name, fontSize: 10, position: 'insideEndTop' },
          data: stages.filter((st) => st.start > 0).map((st) => ({ name: st.name, xAxis: st.start })) } });
      const measured = fit.residuals.filter((r) => r.data === curve.data && r.observable === observable);
      series.push({ name: `${observable} measured`, type: 'scatter', xAxisIndex: i, yAxisIndex: i, color: colour, symbolSize: 7,
        data: measured.map((r) => [r.t, r.measured]) });
      series.push({ name: `${observable} sd`, type: 'custom', xAxisIndex: i, yAxisIndex: i, color: colour,
        data: measured.map((r) => [r.t, r.measured - r.sd, r.measured + r.sd]),
        renderItem: (params, api) => {
          const low = api.coord([api.value(0), api.value(1)]);
          const high = api.coord([api.value(0), api.value(2)]);
          return { type: 'group', children: [
            { type: 'line', shape: { x1: low[0], y1: low[1], x2: high[0], y2: high[1] }, style: { stroke: api.visual('color'), lineWidth: 1.2 } },
            { type: 'line', shape: { x1: low[0] - 4, y1: low[1], x2: low[0] + 4, y2: low[1] }, style: { stroke: api.visual('color') } },
            { type: 'line', shape: { x1: high[0] - 4, y1: high[1], x2: high[0] + 4, y2: high[1] }, style: { stroke: api.visual('color') } }] };
        } });
    });
    return draw('fit-chart', { tooltip: { trigger: 'item', valueFormatter: (v) => shown(v) }, grid, xAxis, yAxis, series });
  }

  // Each constant's chi-square profile (the others fitted again) on a log
  // axis, with the level where its 95% interval ends and the interval on it.
  drawProfiles(fit) {
    const profiled = Object.entries(fit.parameters).filter(([, p]) => p.profile?.length);
    if (!profiled.length || fit.chi2 === null)
      return draw('fit-profile-chart', { title: { text: 'no profiles (the fit ran without them)', left: 'center', top: 'middle', textStyle: { fontSize: 13, color: '#777' } } });
    const level = fit.chi2 + fit.threshold;
    const share = 100 / profiled.length;
    const grid = profiled.map((_, i) => ({ left: `${i * share + 5}%`, width: `${share - 8}%`, top: 30, bottom: 40 }));
    // Each axis over its profile's points, not the decades around them.
    const xAxis = profiled.map(([name], i) => ({ gridIndex: i, type: 'log', name, nameLocation: 'middle', nameGap: 25,
      min: (v) => v.min / 1.05, max: (v) => v.max * 1.05, axisLabel: { formatter: (v) => shown(v), fontSize: 10, hideOverlap: true } }));
    const yAxis = profiled.map((_, i) => ({ gridIndex: i, type: 'value', scale: true, name: i === 0 ? 'chi-square' : '', axisLabel: { fontSize: 10 } }));
    const series = [];
    profiled.forEach(([name, p], i) => {
      series.push({ name: `${name} profile`, type: 'line', xAxisIndex: i, yAxisIndex: i, color: '#333', symbolSize: 4, data: p.profile,
        markLine: { silent: true, symbol: 'none', label: { show: false }, lineStyle: { type: 'dashed', color: '#D55E00' }, data: [{ yAxis: level }] } });
      // An end the data do not bound is left out.
      const ends = (p.profile_ci95 ?? []).filter((end) => end !== null);
      series.push({ name: `${name} 95% interval`, type: 'line', xAxisIndex: i, yAxisIndex: i, color: '#0072B2', lineStyle: { width: 3 },
        symbol: 'diamond', symbolSize: 9, data: ends.map((end) => [end, level]) });
    });
    return draw('fit-profile-chart', { tooltip: { trigger: 'item', valueFormatter: (v) => shown(v) }, grid, xAxis, yAxis, series });
  }
}
