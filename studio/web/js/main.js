// The studio's page: the panels, wired to the Cell panel's values. Every
// value that changes recomputes the steady state, and the panel in view;
// the others catch up when they come into view.

import { get } from './api.js';
import { instance } from './charts.js';
import { CellPanel } from './cell.js';
import { ExperimentPanel } from './experiment.js';
import { FitPanel } from './fit.js';
import { RunPanel } from './run.js';
import { SteadyPanel } from './steady.js';
import { SweepPanel } from './sweep.js';

class Studio {
  constructor(names, initial) {
    // What the panels last showed, and how long from an input to its redrawn
    // chart (ms): read by the browser tests.
    this.results = {};
    this.timings = { steady: [], course: [] };
    this.names = names;
    this.stale = new Set();
    this.tab = 'run';
    this.cellPanel = new CellPanel(names, initial, (since) => this.cellChanged(since));
    this.steady = new SteadyPanel(names, this);
    this.run = new RunPanel(this);
    this.experiment = new ExperimentPanel(names, this, initial);
    this.sweep = new SweepPanel(names, this);
    this.fit = new FitPanel(names, this, initial);
    for (const button of document.querySelectorAll('#tabs button'))
      button.addEventListener('click', () => this.show(button.dataset.tab));
    for (const message of initial.messages ?? []) this.status(message);
  }

  status(text) {
    document.getElementById('status').textContent = text;
  }

  show(tab) {
    this.tab = tab;
    for (const button of document.querySelectorAll('#tabs button')) button.classList.toggle('active', button.dataset.tab === tab);
    for (const panel of document.querySelectorAll('section.tab')) panel.hidden = panel.id !== tab;
    if (this.stale.has(tab)) this.refresh(tab, performance.now());
  }

  cellChanged(since) {
    this.steady.update(this.cellPanel.cell, since);
    this.stale.add('run');
    this.stale.add('experiment');
    if (this.tab === 'run' || this.tab === 'experiment') this.refresh(this.tab, since);
  }

  experimentEdited(since) {
    this.refresh('experiment', since);
  }

  refresh(tab, since) {
    this.stale.delete(tab);
    if (tab === 'run') this.run.update(this.cellPanel.cell);
    if (tab === 'experiment') this.experiment.update(this.cellPanel.cell, since);
  }

  // A chart's option as drawn: what a browser test reads back.
  chartOption(id) {
    return instance(id).getOption();
  }

  cellRefused(answer) {
    this.cellPanel.refuse(answer);
  }

  cellAccepted() {
    this.cellPanel.accept();
  }
}

async function start() {
  const [names, initial] = await Promise.all([get('/api/names'), get('/api/initial')]);
  if (!names.ok || !initial.ok) {
    document.getElementById('status').textContent = 'the studio could not start: reload the address it printed';
    return;
  }
  const studio = new Studio(names.body, initial.body);
  window.studio = studio;
  studio.status('ready');
  document.body.dataset.ready = 'true';
  studio.cellChanged(performance.now());
}

start();
