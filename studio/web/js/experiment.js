// The Experiment panel: a protocol editor (stages with name, duration and
// the constants they set or scale; the start, the integrator, the sample),
// its course live, with the stages marked, and the files that
// cellbalance-experiment reads back to the same course.

import { call, post } from './api.js';
import { chart, draw, ionColours, pathwayColours, stackedGrids } from './charts.js';
import { clearErrors, download, element, numberOrText, readFile, setState, showErrors, shown } from './util.js';

const stageConstants = ['na0', 'k0', 'cl0', 'l0', 'B0', 'alpha', 'beta', 'gamma', 'pna', 'pk', 'pl', 'pcl',
  'inc', 'ikc', 'ilc', 'inkcc', 'ilkcc', 'kln', 'knn'];

export const defaultProtocol = {
  start: 'steady', integrator: 'adaptive', rtol: 1e-8, atol: 1e-12, sample: 1,
  stages: [
    { name: 'control', duration: 30, set: {}, scale: {} },
    { name: 'ouabain', duration: 120, set: { beta: 0, alpha: 0 }, scale: {} },
  ],
};

export class ExperimentPanel {
  constructor(names, studio, initial) {
    this.panel = document.getElementById('experiment');
    this.names = names;
    this.studio = studio;
    this.protocol = structuredClone(initial.protocol ?? defaultProtocol);
    this.protocolName = initial.protocol_name ?? 'protocol.toml';
    this.fluxes = ['K.PUMPN.in', 'K.NKCC.in'];
    chart('course-chart', 'course');
    this.buildEditor();
    document.getElementById('protocol-upload').addEventListener('change', (e) => this.upload(e.target));
    document.getElementById('protocol-download').addEventListener('click', () => this.save('protocol'));
    document.getElementById('course-download').addEventListener('click', () => this.save('csv'));
  }

  // The protocol as the server takes it: numbers typed as text become
  // numbers where they read as one; the rest is refused with its message.
  request(cell) {
    return { cell, protocol: this.protocol, fluxes: this.fluxes };
  }

  buildEditor() {
    const box = document.getElementById('protocol-editor');
    box.replaceChildren();
    const p = this.protocol;
    const select = (key, options) => {
      const s = element('select', { 'data-field': key, id: `protocol-${key}` },
        ...options.map((o) => element('option', { value: o, text: o })));
      s.value = p[key];
      s.addEventListener('change', () => { p[key] = s.value; this.edited(); });
      return s;
    };
    const number = (target, key, field, id) => {
      const input = element('input', { type: 'text', class: 'num', 'data-field': field, id });
      input.value = String(target[key]);
      input.addEventListener('input', () => { target[key] = numberOrText(input.value); this.edited(); });
      return input;
    };
    box.append(element('div', { class: 'row' }, 'start from', select('start', ['steady', 'data']),
      'integrator', select('integrator', ['adaptive', 'euler'])));
    box.append(element('div', { class: 'row' }, 'rtol', number(p, 'rtol', 'rtol', 'protocol-rtol'),
      'atol', number(p, 'atol', 'atol', 'protocol-atol'), 'sample', number(p, 'sample', 'sample', 'protocol-sample')));
    for (const key of ['start', 'integrator', 'rtol', 'atol', 'sample'])
      box.append(element('div', { class: 'message', 'data-field': key }));

    p.stages.forEach((stage, i) => {
      const field = `stages.${i}`;
      const name = element('input', { type: 'text', 'data-field': `${field}.name`, id: `stage-${i}-name` });
      name.value = stage.name;
      name.addEventListener('input', () => { stage.name = name.value; this.edited(); });
      const remove = element('button', { text: '×', title: 'remove the stage', onclick: () => { p.stages.splice(i, 1); this.buildEditor(); this.edited(); } });
      const changes = element('div', { class: 'changes' });
      for (const kind of ['set', 'scale'])
        for (const constant of Object.keys(stage[kind] ?? {}))
          changes.append(this.changeRow(stage, kind, constant, `${field}.${kind}.${constant}`));
      const add = element('button', { text: '+ change', onclick: () => {
        const free = stageConstants.find((c) => !(c in stage.set) && !(c in stage.scale));
        if (!free) return;
        stage.set[free] = 0;
        this.buildEditor();
        this.edited();
      } });
      box.append(element('div', { class: 'stage', 'data-stage': String(i) },
        element('div', { class: 'row' }, name, 'for', number(stage, 'duration', `${field}.duration`, `stage-${i}-duration`), remove),
        changes, add, element('div', { class: 'message', 'data-field': field })));
    });
    box.append(element('button', { text: '+ stage', onclick: () => {
      p.stages.push({ name: `stage ${p.stages.length + 1}`, duration: 60, set: {}, scale: {} });
      this.buildEditor();
      this.edited();
    } }));
    box.append(this.fluxChooser());
  }

  changeRow(stage, kind, constant, field) {
    const kindSelect = element('select', {}, element('option', { value: 'set', text: 'set' }), element('option', { value: 'scale', text: 'scale' }));
    kindSelect.value = kind;
    const constantSelect = element('select', { 'data-field': field },
      ...stageConstants.map((c) => element('option', { value: c, text: c })));
    constantSelect.value = constant;
    const value = element('input', { type: 'text', class: 'num', 'data-field': field });
    value.value = String(stage[kind][constant]);
    const move = () => {
      const v = stage[kind][constant];
      delete stage[kind][constant];
      stage[kindSelect.value][constantSelect.value] = v;
      this.buildEditor();
      this.edited();
    };
    kindSelect.addEventListener('change', move);
    constantSelect.addEventListener('change', move);
    value.addEventListener('input', () => { stage[kind][constant] = numberOrText(value.value); this.edited(); });
    const remove = element('button', { text: '×', onclick: () => { delete stage[kind][constant]; this.buildEditor(); this.edited(); } });
    return element('div', { class: 'row' }, kindSelect, constantSelect, kind === 'set' ? 'to' : 'by', value, remove);
  }

  fluxChooser() {
    const ions = element('select', {}, ...this.names.ions.map((i) => element('option', { text: i })));
    const pathways = element('select', {}, ...this.names.pathways.map((w) => element('option', { text: w })));
    const directions = element('select', {}, ...['in', 'out', 'net'].map((d) => element('option', { text: d })));
    const chosen = element('div', { class: 'fluxes-choice' });
    for (const [i, flux] of this.fluxes.entries())
      chosen.append(element('div', {}, flux, ' ', element('button', { text: '×', onclick: () => { this.fluxes.splice(i, 1); this.buildEditor(); this.edited(); } })));
    const add = element('button', { text: '+ flux', onclick: () => {
      const flux = `${ions.value}.${pathways.value}.${directions.value}`;
      if (!this.fluxes.includes(flux)) this.fluxes.push(flux);
      this.buildEditor();
      this.edited();
    } });
    return element('div', {}, element('div', { class: 'group', text: 'pathway fluxes drawn' }),
      element('div', { class: 'row' }, ions, pathways, directions, add), chosen,
      element('div', { class: 'message', 'data-field': 'fluxes' }));
  }

  edited() {
    this.studio.experimentEdited(performance.now());
  }

  async update(cell, since = performance.now()) {
    setState(this.panel, 'busy');
    const answer = await call('experiment', '/api/experiment', this.request(cell));
    if (!answer) return;
    if (!answer.ok) {
      if (answer.body.field === 'cell') this.studio.cellRefused(answer.body);
      showErrors(this.panel, answer.body);
      setState(this.panel, 'error');
      return;
    }
    clearErrors(this.panel);
    this.studio.results.course = answer.body;
    if (answer.body.end !== 'complete')
      this.panel.querySelector('.panel-message').textContent = `The course ${answer.body.end}: ${answer.body.message}`;
    await this.draw(answer.body);
    this.studio.timings.course.push(performance.now() - since);
    setState(this.panel, 'ready');
  }

  draw(course) {
    const fluxes = Object.keys(course.values).filter((k) => k.includes('.'));
    const panels = [['U (mV)', ['U_mV']], ['Na, K, Cl', ['na', 'k', 'cl']], ['Li', ['l']], ['V/A', ['VA']]];
    if (fluxes.length) panels.push(['fluxes', fluxes]);
    const grids = stackedGrids(panels.length);
    const last = panels.length - 1;
    const xAxis = grids.map((_, i) => ({ gridIndex: i, type: 'value', min: 0, max: course.stages.at(-1)?.end,
      name: i === last ? 'time' : '', nameLocation: 'middle', nameGap: 25, axisLabel: { show: i === last } }));
    const yAxis = panels.map(([name], i) => ({ gridIndex: i, type: 'value', scale: true, name, nameTextStyle: { align: 'left' } }));
    const colour = (key, k) => ({ na: ionColours.Na, k: ionColours.K, cl: ionColours.Cl, l: ionColours.Li })[key]
      ?? (key.includes('.') ? pathwayColours[this.names.pathways.indexOf(key.split('.')[1])] : ['#333', '#666'][k % 2]);
    const areas = course.stages.map((s, i) => [{ xAxis: s.start, name: i === 0 || true ? s.name : '', itemStyle: { color: i % 2 ? 'rgba(0,0,0,0.045)' : 'rgba(0,0,0,0)' } }, { xAxis: s.end }]);
    const series = [];
    panels.forEach(([, keys], g) => keys.forEach((key, k) => {
      const values = course.values[key];
      series.push({
        name: key, type: 'line', sampling: 'minmax', xAxisIndex: g, yAxisIndex: g, showSymbol: false, color: colour(key, k),
        lineStyle: { type: key.startsWith('Na.') ? 'dashed' : 'solid' },
        data: course.t.map((t, i) => [t, values[i]]),
        ...(k === 0 ? {
          markArea: { silent: true, label: { show: g === 0, position: 'insideTop', fontSize: 10, color: '#555' }, data: areas },
          markLine: { silent: true, symbol: 'none', label: { show: false }, lineStyle: { type: 'dashed', color: '#999' },
            data: course.stages.slice(1).map((s) => ({ xAxis: s.start })) },
        } : {}),
      });
    }));
    return draw('course-chart', {
      tooltip: { trigger: 'axis', valueFormatter: (v) => shown(v) },
      legend: { type: 'scroll', orient: 'vertical', right: 0, top: 20 },
      axisPointer: { link: [{ xAxisIndex: 'all' }] },
      grid: grids, xAxis, yAxis, series,
    });
  }

  async upload(input) {
    const file = await readFile(input);
    input.value = '';
    if (!file) return;
    const answer = await post('/api/protocol/read', { text: file.text, name: file.name });
    if (!answer.ok) {
      showErrors(this.panel, answer.body);
      return;
    }
    this.protocol = answer.body.protocol;
    this.protocolName = file.name;
    this.buildEditor();
    this.edited();
    this.panel.querySelector('.panel-message').textContent =
      `The course runs on the Cell panel's values; the protocol's own base, ${answer.body.base}, is not read.`;
  }

  async save(which) {
    const pathways = document.getElementById('course-pathways').checked;
    const answer = await call('experiment-files', '/api/experiment/files', { ...this.request(this.studio.cellPanel.cell), pathways });
    if (!answer) return;
    if (!answer.ok) {
      showErrors(this.panel, answer.body);
      return;
    }
    if (which === 'protocol') {
      download(this.protocolName, answer.body.protocol, 'application/toml');
      download('datap1.txt', answer.body.data);
    } else {
      download(this.protocolName.replace(/\.toml$/, '') + '.csv', answer.body.csv, 'text/csv');
    }
  }
}
