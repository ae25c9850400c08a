// The charts: ECharts on a canvas, each exported as PNG and as SVG (drawn
// again by ECharts' SVG renderer from the same option).

import * as echarts from '../vendor/echarts.esm.min.mjs';
import { download } from './util.js';

export const ionColours = { Na: '#0072B2', K: '#D55E00', Li: '#009E73', Cl: '#CC79A7' };
// Tol's muted scheme for the pathways, in the flux tables' order.
export const pathwayColours = ['#CC6677', '#882255', '#332288', '#DDCC77', '#117733',
  '#88CCEE', '#44AA99', '#999933', '#AA4499', '#DDDDDD'];

const charts = new Map();

export function chart(id, name) {
  const box = document.getElementById(id);
  const instance = echarts.init(box, null, { renderer: 'canvas' });
  charts.set(id, { instance, name });
  new ResizeObserver(() => instance.resize()).observe(box);
  const tools = document.querySelector(`.chart-tools[data-chart="${id}"]`);
  if (tools) {
    const png = document.createElement('button');
    png.textContent = 'PNG';
    png.addEventListener('click', () => exportPng(id));
    const svg = document.createElement('button');
    svg.textContent = 'SVG';
    svg.addEventListener('click', () => exportSvg(id));
    tools.append(png, svg);
  }
  return instance;
}

export function instance(id) {
  return charts.get(id)?.instance;
}

// Draws `option` and resolves once the chart is on the screen. An option of
// the same shape as the last one (the same series, axes and grids) is
// merged into it, which redraws much faster than building the chart anew.
export function draw(id, option) {
  const entry = charts.get(id);
  const c = entry.instance;
  const shape = JSON.stringify([option.series?.map((s) => [s.type, s.name, s.xAxisIndex]),
    option.grid?.length, option.visualMap ? 1 : 0, option.title?.text]);
  const same = shape === entry.shape;
  entry.shape = shape;
  return new Promise((resolve) => {
    c.off('finished');
    c.on('finished', () => {
      c.off('finished');
      resolve();
    });
    c.setOption({ animation: false, ...option }, { notMerge: !same });
  });
}

export function pngData(id) {
  return charts.get(id).instance.getDataURL({ type: 'png', pixelRatio: 2, backgroundColor: '#fff' });
}

export function svgText(id) {
  const { instance: c } = charts.get(id);
  const copy = echarts.init(null, null, { renderer: 'svg', ssr: true, width: c.getWidth(), height: c.getHeight() });
  copy.setOption({ ...c.getOption(), animation: false });
  const text = copy.renderToSVGString();
  copy.dispose();
  return text;
}

function exportPng(id) {
  const link = document.createElement('a');
  link.href = pngData(id);
  link.download = `${charts.get(id).name}.png`;
  document.body.append(link);
  link.click();
  link.remove();
}

function exportSvg(id) {
  download(`${charts.get(id).name}.svg`, svgText(id), 'image/svg+xml');
}

// Grids stacked one above the other over a shared time axis.
export function stackedGrids(count) {
  const share = 88 / count;
  return Array.from({ length: count }, (_, i) => ({
    left: 72, right: 140, top: `${5 + i * share}%`, height: `${share - 7}%`,
  }));
}
