// The Run panel: the simulator on the cell, its trajectory, the text of
// resp1.txt, and the way it ended in plain words.

import { call } from './api.js';
import { chart, draw, ionColours, stackedGrids } from './charts.js';
import { clearErrors, download, setState, showErrors } from './util.js';

export class RunPanel {
  constructor(studio) {
    this.panel = document.getElementById('run');
    this.studio = studio;
    chart('run-chart', 'run');
    document.getElementById('run-download').addEventListener('click', () => {
      if (this.result) download('resp1.txt', this.result.results);
    });
    document.getElementById('run-data-download').addEventListener('click', () => this.studio.cellPanel.save());
  }

  async update(cell) {
    setState(this.panel, 'busy');
    const answer = await call('run', '/api/run', { cell });
    if (!answer) return;
    if (!answer.ok) {
      showErrors(this.panel, answer.body);
      setState(this.panel, 'error');
      return;
    }
    clearErrors(this.panel);
    const r = answer.body;
    this.result = r;
    this.studio.results.run = r;
    document.getElementById('run-results').textContent = r.results;
    const notes = [r.explanation, r.console && `Console: ${r.console.trim()}`, r.warning].filter(Boolean);
    if (r.bad_initial_data) notes.push('The results start with BAD INITIAL DATA: an initial concentration or the volume is not positive; the run goes on.');
    if (r.low_sodium) notes.push(`LOW SODIUM: the cell Na fell to ${r.low_sodium.na} at t = ${r.low_sodium.t}.`);
    document.getElementById('run-explanation').textContent = notes.join('\n');
    await this.draw(r.trajectory);
    setState(this.panel, 'ready');
  }

  draw(trajectory) {
    const grids = stackedGrids(4);
    const axes = grids.map((_, i) => ({ gridIndex: i, type: 'value', scale: true }));
    const xAxes = grids.map((_, i) => ({ gridIndex: i, type: 'value', min: 0, max: 'dataMax', name: i === 3 ? 'time' : '', nameLocation: 'middle', nameGap: 25, axisLabel: { show: i === 3 } }));
    const line = (name, key, index, colour) => ({
      name, type: 'line', sampling: 'minmax', xAxisIndex: index, yAxisIndex: index, showSymbol: false, color: colour,
      data: trajectory.t.map((t, i) => [t, trajectory[key][i]]),
    });
    axes[0].name = 'U (mV)';
    axes[1].name = 'Na, K, Cl';
    axes[2].name = 'Li';
    axes[3].name = 'V/A';
    // The rows resp1.txt prints, as dots on the lines.
    const rows = (key, index, colour) => ({
      name: 'printed rows', type: 'scatter', xAxisIndex: index, yAxisIndex: index, symbolSize: 5, color: colour,
      data: trajectory.t.map((t, i) => [t, trajectory[key][i]]).filter((_, i) => trajectory.printed[i]),
    });
    return draw('run-chart', {
      tooltip: { trigger: 'axis' },
      legend: { right: 0, top: 0, orient: 'vertical', data: ['U', 'Na', 'K', 'Cl', 'Li', 'V/A', 'printed rows'] },
      axisPointer: { link: [{ xAxisIndex: 'all' }] },
      grid: grids, xAxis: xAxes, yAxis: axes,
      series: [line('U', 'U_mV', 0, '#444'), line('Na', 'na', 1, ionColours.Na), line('K', 'k', 1, ionColours.K),
        line('Cl', 'cl', 1, ionColours.Cl), line('Li', 'l', 2, ionColours.Li), line('V/A', 'VA', 3, '#666'),
        rows('U_mV', 0, '#444'), rows('na', 1, ionColours.Na), rows('k', 1, ionColours.K), rows('cl', 1, ionColours.Cl),
        rows('l', 2, ionColours.Li), rows('VA', 3, '#666')],
    });
  }
}
