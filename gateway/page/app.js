// The page of brova-hapi: datasets from its catalog, items from info, and
// plots of the binary data endpoint, reduced to the minimum and maximum of
// each pixel column before drawing.
'use strict';

const HAPI = 'hapi';
const $ = (id) => document.getElementById(id);

// What the page shows, for people and for the browser test: state is one of
// loading, ready, drawn, nodata, error.
const view = (window.brovaPlot = {state: 'loading', message: '', datasets: [], panels: [],
                                   fetchMs: 0, totalMs: 0});

const infos = new Map();  // dataset id -> info
let plots = [];           // {u, item, times, series, units}
let fullRange = null;     // [t0, t1] in seconds of the last plot

function setStatus(state, message) {
  view.state = state;
  view.message = message;
  const s = $('status');
  s.className = state;
  s.textContent = message;
}

// A failed answer: its HAPI status when the body has one.
async function failure(response) {
  let status = null;
  try {
    status = (await response.json()).status;
  } catch (e) { /* not JSON */ }
  const code = status ? status.code : response.status;
  const text = status ? status.message : response.statusText;
  const e = new Error(`HAPI ${code}: ${text}`);
  e.code = code;
  return e;
}

async function getJson(path) {
  const r = await fetch(path);
  if (!r.ok) throw await failure(r);
  return r.json();
}

const isoSeconds = (text) => Date.parse(text) / 1000;
const isoText = (seconds) => new Date(seconds * 1000).toISOString();

async function loadCatalog() {
  setStatus('loading', 'Loading the catalog…');
  try {
    const catalog = await getJson(`${HAPI}/catalog`);
    const ids = catalog.catalog.map((d) => d.id);
    const all = await Promise.all(ids.map((id) => getJson(`${HAPI}/info?dataset=${encodeURIComponent(id)}`)));
    const list = $('datasets');
    list.replaceChildren();
    ids.forEach((id, i) => {
      infos.set(id, all[i]);
      const o = document.createElement('option');
      o.value = id;
      o.textContent = `${id} (${all[i].startDate.slice(0, 16)} to ${all[i].stopDate.slice(0, 16)})`;
      list.append(o);
    });
    view.datasets = ids;
    setStatus('ready', `${ids.length} datasets. Choose one, its items and a time range.`);
  } catch (e) {
    setStatus('error', `The catalog could not be read: ${e.message}`);
  }
}

function describe(p) {
  if (p.type === 'string') return `text of ${p.length} bytes`;
  const size = p.size ? `[${p.size.join('×')}]` : '';
  return `${p.type}${size}${p.units ? ', ' + p.units : ''}`;
}

function showItems() {
  const info = infos.get($('datasets').value);
  const list = $('item-list');
  list.replaceChildren();
  if (!info) return;
  $('dataset-span').textContent = `From ${info.startDate} to ${info.stopDate}`;
  $('items-hint').textContent = 'Texts are listed but not plotted.';
  for (const p of info.parameters.slice(1)) {
    const li = document.createElement('li');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.id = `item-${p.name}`;
    box.value = p.name;
    box.disabled = p.type === 'string';
    const label = document.createElement('label');
    label.htmlFor = box.id;
    label.textContent = `${p.name} (${describe(p)})`;
    li.append(box, ' ', label);
    list.append(li);
  }
  setRange('hour');
}

function setRange(which) {
  const info = infos.get($('datasets').value);
  if (!info) return;
  const start = isoSeconds(info.startDate), stop = isoSeconds(info.stopDate);
  const end = {hour: start + 3600, day: start + 86400, all: stop + 0.001}[which];
  $('start').value = info.startDate;
  $('stop').value = isoText(Math.min(end, stop + 0.001));
}

// The binary answer with its header: the header's status, and one column of
// times (seconds) and one per value of each parameter, fill values as NaN.
function decode(bytes) {
  let at = 0;
  while (at < bytes.length && bytes[at] === 0x23) {
    const nl = bytes.indexOf(0x0a, at);
    if (nl < 0) throw new Error('The data header did not end');
    at = nl + 1;
  }
  const lines = new TextDecoder().decode(bytes.subarray(0, at)).split('\n');
  const header = JSON.parse(lines.map((l) => l.slice(1)).join('\n'));
  const params = header.parameters.slice(1);
  let width = header.parameters[0].length;
  const fields = params.map((p) => {
    const n = p.size ? p.size.reduce((a, b) => a * b, 1) : 1;
    const bytesEach = p.type === 'double' ? 8 : p.type === 'integer' ? 4 : p.length;
    const f = {p, n, offset: width, bytesEach, fill: p.fill === null ? NaN : Number(p.fill)};
    width += p.type === 'string' ? p.length : n * bytesEach;
    return f;
  });
  const count = Math.floor((bytes.length - at) / width);
  if ((bytes.length - at) % width !== 0) throw new Error('The data ended inside a record');
  const data = new DataView(bytes.buffer, bytes.byteOffset + at, bytes.length - at);
  const times = new Float64Array(count);
  const columns = fields.map((f) => (f.p.type === 'string' ? [] : Array.from({length: f.n}, () => new Float64Array(count))));
  for (let r = 0; r < count; ++r) {
    const base = r * width;
    times[r] = timeAt(data, base);
    fields.forEach((f, i) => {
      if (f.p.type === 'string') return;
      for (let j = 0; j < f.n; ++j) {
        const o = base + f.offset + j * f.bytesEach;
        const v = f.p.type === 'double' ? data.getFloat64(o, true) : data.getInt32(o, true);
        columns[i][j][r] = v === f.fill ? NaN : v;
      }
    });
  }
  return {status: header.status, times, fields, columns};
}

// yyyy-mm-ddThh:mm:ss.sssZ at a record's start, as seconds.
function timeAt(data, o) {
  const d = (k, n) => {
    let v = 0;
    for (let i = 0; i < n; ++i) v = v * 10 + data.getUint8(o + k + i) - 48;
    return v;
  };
  return Date.UTC(d(0, 4), d(5, 2) - 1, d(8, 2), d(11, 2), d(14, 2), d(17, 2), d(20, 3)) / 1000;
}

// The series of the range [t0, t1] at `pixels` columns: each column's
// minimum and maximum, or every point when there are few.
function reduce(times, series, t0, t1, pixels) {
  let lo = 0, hi = times.length;
  while (lo < hi) { const m = (lo + hi) >> 1; if (times[m] < t0) lo = m + 1; else hi = m; }
  let end = lo;
  while (end < times.length && times[end] <= t1) ++end;
  if (end - lo <= 2 * pixels) return [Array.from(times.subarray(lo, end)), ...series.map((s) => Array.from(s.subarray(lo, end), nan))];
  const step = (t1 - t0) / pixels;
  const x = [], ys = series.map(() => []);
  let i = lo;
  for (let c = 0; c < pixels && i < end; ++c) {
    const edge = t0 + (c + 1) * step;
    const first = i;
    while (i < end && (times[i] < edge || c === pixels - 1)) ++i;
    if (i === first) continue;
    x.push(times[first], (times[first] + times[i - 1]) / 2 + 1e-6);
    series.forEach((s, k) => {
      let min = Infinity, max = -Infinity;
      for (let j = first; j < i; ++j) {
        if (s[j] < min) min = s[j];
        if (s[j] > max) max = s[j];
      }
      ys[k].push(nan(min === Infinity ? NaN : min), nan(max === -Infinity ? NaN : max));
    });
  }
  return [x, ...ys];
}
const nan = (v) => (Number.isNaN(v) ? null : v);

function stats(series) {
  let points = 0, min = Infinity, max = -Infinity;
  for (const s of series)
    for (const v of s)
      if (!Number.isNaN(v)) {
        ++points;
        if (v < min) min = v;
        if (v > max) max = v;
      }
  return {points, min, max};
}

let syncing = false;
function zoomAll(min, max) {
  if (syncing) return;
  syncing = true;
  for (const p of plots) {
    p.u.setData(reduce(p.times, p.series, min, max, p.u.bbox.width / devicePixelRatio || 800), false);
    p.u.setScale('x', {min, max});
  }
  syncing = false;
  // uPlot applies scales at its next commit.
  queueMicrotask(() => {
    view.zoom = plots.map((p) => [p.u.scales.x.min, p.u.scales.x.max]);
    view.drawn = plots.map((p) => p.u.data[0].length);
  });
  $('reset-zoom').disabled = false;
}

function panelOptions(name, units, labels, width) {
  const colors = ['#1f5fa8', '#c0392b', '#2e8b57', '#8e44ad', '#d35400', '#16a085', '#7f8c8d', '#b7950b'];
  return {
    width, height: 220,
    tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), 'Etc/UTC'),
    scales: {x: {time: true}},
    series: [{label: 'UTC'}, ...labels.map((l, i) => ({label: l, stroke: colors[i % colors.length], width: 1, spanGaps: false}))],
    // UTC on a 24-hour clock; the date too when the view spans days.
    axes: [{label: 'UTC', values: (u, splits) => {
      const days = (u.scales.x.max - u.scales.x.min) > 2 * 86400;
      return splits.map((s) => isoText(s).slice(days ? 5 : 11, days ? 16 : 19).replace('T', ' '));
    }}, {label: units || ''}],
    cursor: {sync: {key: 'brova'}, drag: {x: true, y: false, setScale: false}},
    hooks: {setSelect: [(u) => {
      if (u.select.width > 0) zoomAll(u.posToVal(u.select.left, 'x'), u.posToVal(u.select.left + u.select.width, 'x'));
      u.setSelect({left: 0, width: 0, top: 0, height: 0}, false);
    }]},
  };
}

function clearPlots() {
  for (const p of plots) p.u.destroy();
  plots = [];
  $('panels').replaceChildren();
  view.panels = [];
  $('reset-zoom').disabled = true;
}

function draw(decoded, t0, t1) {
  const container = $('panels');
  const width = Math.max(240, container.clientWidth - 8);
  decoded.fields.forEach((f, i) => {
    if (f.p.type === 'string') return;
    const panel = document.createElement('figure');
    panel.className = 'panel';
    const title = document.createElement('h2');
    title.textContent = `${f.p.name}${f.p.units ? ' [' + f.p.units + ']' : ''}`;
    panel.append(title);
    container.append(panel);
    // Arrays draw their first eight values.
    const series = decoded.columns[i].slice(0, 8);
    const labels = series.map((_, j) => (f.n > 1 ? `${f.p.name}[${j}]` : f.p.name));
    const data = reduce(decoded.times, series, t0, t1, width);
    const u = new uPlot(panelOptions(f.p.name, f.p.units, labels, width), data, panel);
    u.setScale('x', {min: t0, max: t1});
    plots.push({u, times: decoded.times, series});
    view.panels.push({item: f.p.name, events: decoded.times.length, drawn: data[0].length, ...stats(series)});
  });
}

async function plot(event) {
  event.preventDefault();
  const id = $('datasets').value;
  const names = [...document.querySelectorAll('#item-list input:checked')].map((b) => b.value);
  if (!id || names.length === 0) {
    setStatus('error', 'Choose a dataset and at least one item.');
    return;
  }
  const began = performance.now();
  clearPlots();
  setStatus('loading', `Loading ${names.join(', ')}…`);
  const q = new URLSearchParams({dataset: id, parameters: names.join(','), start: $('start').value,
                                 stop: $('stop').value, format: 'binary', include: 'header'});
  try {
    const r = await fetch(`${HAPI}/data?${q}`);
    if (!r.ok) throw await failure(r);
    let bytes;
    try {
      bytes = new Uint8Array(await r.arrayBuffer());
    } catch (e) {
      throw new Error('The data was cut off: the telemetry server failed while it was being read.');
    }
    view.fetchMs = performance.now() - began;
    const decoded = decode(bytes);
    if (decoded.status.code === 1201 || decoded.times.length === 0) {
      setStatus('nodata', `No data in this range (HAPI ${decoded.status.code}: ${decoded.status.message}).`);
      return;
    }
    const t0 = isoSeconds(normalise($('start').value)), t1 = isoSeconds(normalise($('stop').value));
    fullRange = [t0, t1];
    draw(decoded, t0, t1);
    await new Promise((done) => requestAnimationFrame(() => done()));
    view.totalMs = performance.now() - began;
    setStatus('drawn', `${decoded.times.length} events of ${names.join(', ')}, drawn in ${Math.round(view.totalMs)} ms.`);
  } catch (e) {
    clearPlots();
    setStatus('error', e.message);
  }
}

// An ISO time as Date.parse reads it: the HAPI forms cut short, and day of year.
function normalise(text) {
  const m = /^(\d{4})-(\d{3})(.*)$/.exec(text);
  if (m) {
    const d = new Date(Date.UTC(Number(m[1]), 0, Number(m[2])));
    text = d.toISOString().slice(0, 10) + m[3];
  }
  const t = /^(\d{4}-\d{2}-\d{2})(?:T(\d{2})(?::(\d{2}))?(?::(\d{2}(?:\.\d+)?))?)?Z?$/.exec(text);
  if (!t) return text;
  return `${t[1]}T${t[2] || '00'}:${t[3] || '00'}:${t[4] || '00'}Z`;
}

$('datasets').addEventListener('change', showItems);
$('first-hour').addEventListener('click', () => setRange('hour'));
$('first-day').addEventListener('click', () => setRange('day'));
$('whole-span').addEventListener('click', () => setRange('all'));
$('choose').addEventListener('submit', plot);
$('reset-zoom').addEventListener('click', () => {
  if (fullRange) zoomAll(fullRange[0], fullRange[1]);
  $('reset-zoom').disabled = true;
});
loadCatalog();
