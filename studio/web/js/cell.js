// The Cell panel: the data file's 25 values in groups, each with its name,
// unit and meaning; log-scale sliders for the constants; the values checked
// by the simulator's own reader on the server, its message beside the
// field.

import { call, post } from './api.js';
import { clearErrors, download, element, readFile, showErrors } from './util.js';

const constantGroups = new Set(['pump', 'channels', 'carriers']);
const sliderSteps = 1000;
const decades = 2;  // either side of the value where the slider starts

export class CellPanel {
  constructor(names, initial, onChange) {
    this.panel = document.getElementById('cell');
    this.names = names;
    this.onChange = onChange;
    this.cell = initial.cell;
    this.fileName = initial.cell_name ?? 'datap1.txt';
    this.inputs = new Map();
    this.sliders = new Map();
    this.build();
    document.getElementById('cell-upload').addEventListener('change', (e) => this.upload(e.target));
    document.getElementById('cell-download').addEventListener('click', () => this.save());
    this.showName();
  }

  build() {
    const box = document.getElementById('cell-fields');
    box.replaceChildren();
    let group = null;
    box.append(this.headerLine('header1', 'header line 1'));
    for (const field of this.names.fields) {
      if (field.line === 2 && !this.header2Shown) {
        box.append(this.headerLine('header2', 'header line 2'));
        this.header2Shown = true;
      }
      if (field.group !== group) {
        group = field.group;
        box.append(element('div', { class: 'group', text: group }));
      }
      box.append(this.fieldRow(field));
    }
    box.append(this.headerLine('trailer', 'last line'));
  }

  headerLine(key, label) {
    const input = element('input', { type: 'text', 'data-field': key, 'aria-label': label });
    input.value = this.cell[key] ?? '';
    input.addEventListener('input', () => {
      this.cell[key] = input.value;
      this.changed();
    });
    this.inputs.set(key, input);
    return element('div', { class: 'header-line' }, element('span', { class: 'note', text: label }), input,
      element('div', { class: 'message', 'data-field': key }));
  }

  fieldRow(field) {
    const input = element('input', { type: 'text', id: `field-${field.name}`, 'data-field': field.name, spellcheck: 'false' });
    input.value = this.cell.values[field.name] ?? '';
    input.addEventListener('input', () => {
      this.cell.values[field.name] = input.value.trim();
      this.centreSlider(field.name);
      this.changed(performance.now());
    });
    this.inputs.set(field.name, input);
    const row = element('div', { class: 'field' },
      element('label', { for: input.id, text: field.name, title: field.meaning }), input);
    if (constantGroups.has(field.group)) {
      const slider = element('input', { type: 'range', min: '0', max: String(sliderSteps), step: '1', id: `slider-${field.name}`, 'aria-label': `${field.name}, logarithmic` });
      slider.addEventListener('input', (event) => this.slide(field.name, slider, event));
      slider.addEventListener('change', () => this.centreSlider(field.name));
      this.sliders.set(field.name, slider);
      row.append(slider);
    } else {
      row.append(element('span', { class: 'unit', text: field.unit === '1' ? '' : field.unit }));
    }
    row.append(element('div', { class: 'meaning', text: `${field.meaning}${field.unit !== '1' ? ` (${field.unit})` : ''}` }));
    row.append(element('div', { class: 'message', 'data-field': field.name }));
    queueMicrotask(() => this.centreSlider(field.name));
    return row;
  }

  // The slider spans `decades` either side of the value.
  centreSlider(name) {
    const slider = this.sliders.get(name);
    if (!slider) return;
    const value = Number(this.cell.values[name]);
    const centre = value > 0 && Number.isFinite(value) ? Math.log10(value) : -6;
    slider.dataset.low = String(centre - decades);
    slider.dataset.high = String(centre + decades);
    slider.value = String(value > 0 ? sliderSteps / 2 : 0);
  }

  slide(name, slider, event) {
    const low = Number(slider.dataset.low);
    const high = Number(slider.dataset.high);
    const value = 10 ** (low + (high - low) * Number(slider.value) / sliderSteps);
    const text = String(Number(value.toPrecision(4)));
    this.cell.values[name] = text;
    this.inputs.get(name).value = text;
    this.changed(event.timeStamp);
  }

  // Sets a value from outside the panel (a test, a fit's result).
  set(name, text) {
    this.cell.values[name] = text;
    this.inputs.get(name).value = text;
    this.centreSlider(name);
    this.changed(performance.now());
  }

  changed(since = performance.now()) {
    clearErrors(this.panel);
    this.onChange(since);
  }

  // The server's refusal of the cell, beside its fields.
  refuse(answer) {
    showErrors(this.panel, answer);
  }

  accept() {
    clearErrors(this.panel);
  }

  showName() {
    document.getElementById('cell-name').textContent = this.fileName;
  }

  async upload(input) {
    const file = await readFile(input);
    input.value = '';
    if (!file) return;
    const answer = await post('/api/cell/read', { text: file.text, name: file.name });
    if (!answer.ok) {
      showErrors(this.panel, answer.body);
      return;
    }
    this.cell = answer.body.cell;
    this.fileName = file.name;
    this.header2Shown = false;
    this.inputs.clear();
    this.sliders.clear();
    this.build();
    this.showName();
    this.changed();
    if (answer.body.warning) this.panel.querySelector('.panel-message').textContent = answer.body.warning;
  }

  async save() {
    const answer = await call('cell-save', '/api/cell/check', { cell: this.cell });
    if (!answer) return;
    if (!answer.ok) {
      showErrors(this.panel, answer.body);
      return;
    }
    download(this.fileName, answer.body.data);
  }
}
