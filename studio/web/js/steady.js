// The Steady state panel, live: the state, its stability, OSOR, and each
// ion's influx and efflux by pathway as a chart and a table.

import { call } from './api.js';
import { chart, draw, pathwayColours } from './charts.js';
import { clearErrors, download, element, setState, showErrors, shown } from './util.js';

const stateRows = [
  ['na', 'Na'], ['k', 'K'], ['l', 'Li'], ['cl', 'Cl'], ['U_mV', 'U (mV)'], ['VA', 'relative volume V/A'], ['z', 'z'],
];

export class SteadyPanel {
  constructor(names, studio) {
    this.panel = document.getElementById('steady');
    this.names = names;
    this.studio = studio;
    chart('steady-chart', 'steady-state-fluxes');
    // The pathways' colours, named once beside the chart: a legend drawn by
    // the chart would be laid out again at every redraw.
    document.getElementById('steady-legend').replaceChildren(...names.pathways.map((p, i) =>
      element('li', {}, element('span', { class: 'swatch', style: `background:${pathwayColours[i]}` }), p)));
    document.getElementById('steady-table').addEventListener('change', () => { if (this.result) this.show(this.result); });
    document.getElementById('steady-download').addEventListener('click', async () => {
      const answer = await call('steady-file', '/api/steady/file', { cell: this.studio.cellPanel.cell });
      if (answer?.ok) download('steady.json', answer.body.text, 'application/json');
    });
  }

  async update(cell, since) {
    setState(this.panel, 'busy');
    const answer = await call('steady', '/api/steady', { cell });
    if (!answer) return;
    if (!answer.ok) {
      this.studio.cellRefused(answer.body);
      showErrors(this.panel, answer.body);
      setState(this.panel, 'error');
      return;
    }
    this.studio.cellAccepted();
    clearErrors(this.panel);
    this.result = answer.body;
    this.studio.results.steady = answer.body;
    await this.show(answer.body);
    this.studio.timings.steady.push(performance.now() - since);
    setState(this.panel, 'ready');
  }

  async show(r) {
    const state = document.getElementById('steady-state');
    const fluxes = document.getElementById('steady-fluxes');
    state.replaceChildren();
    fluxes.replaceChildren();
    document.getElementById('steady-how').textContent = r.converged
      ? `${r.method}; ${r.iterations} iterations, ${r.attempts} attempt(s)` : '';
    if (!r.converged) {
      this.panel.querySelector('.panel-message').textContent = `No steady state: ${r.error}`;
      await draw('steady-chart', { title: { text: 'no steady state', left: 'center', top: 'middle', textStyle: { fontSize: 13, color: '#777' } } });
      return;
    }
    for (const [key, label] of stateRows)
      state.append(element('tr', {}, element('th', { text: label }), element('td', { text: shown(r.state[key]), 'data-key': key })));
    const stability = r.stable ? `stable; slowest relaxation ${shown(r.slowest_time)}` : 'not stable';
    state.append(element('tr', {}, element('th', { text: 'stability' }), element('td', { text: stability, 'data-key': 'stable' })));
    state.append(element('tr', {}, element('th', { text: 'Euler step of 0.1' }), element('td', { text: r.euler_stable ? 'stable' : 'unstable: a run oscillates' })));
    state.append(element('tr', {}, element('th', { text: 'OSOR' }), element('td', { text: shown(r.osor), 'data-key': 'osor' })));
    for (const dropped of r.dropped)
      state.append(element('tr', {}, element('th', { text: dropped.ion }), element('td', { text: dropped.reason })));

    const pathways = this.names.pathways;
    const ions = this.names.ions;
    const table = document.getElementById('steady-table').value;
    fluxes.append(element('tr', {}, element('th', { text: table }), ...ions.map((ion) => element('th', { text: ion }))));
    for (const p of pathways)
      fluxes.append(element('tr', {}, element('th', { text: p }),
        ...ions.map((ion) => element('td', { text: r[table][ion][p] === 0 ? '' : shown(r[table][ion][p]), 'data-key': `${table}.${ion}.${p}` }))));

    // One bar up (influx) and one down (efflux) for each ion, one series a
    // pathway: positive and negative values stack apart.
    const categories = ions.flatMap((ion) => [`${ion} in`, `${ion} out`]);
    const series = pathways.map((p, i) => ({
      name: p, type: 'bar', stack: 'flux', color: pathwayColours[i], barCategoryGap: '12%',
      data: ions.flatMap((ion) => [r.influx[ion][p], r.efflux[ion][p]]),
    }));
    await draw('steady-chart', {
      tooltip: { trigger: 'item', valueFormatter: (v) => shown(v) },
      grid: { left: 60, right: 10, top: 20, bottom: 30 },
      xAxis: { type: 'category', data: categories },
      yAxis: { type: 'value', name: 'flux (into the cell +)', nameLocation: 'middle', nameGap: 45 },
      series,
    });
  }
}
