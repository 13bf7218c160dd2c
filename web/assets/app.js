// The call view: reads its filter from the address, fetches the calls or a report as
// JSON and builds the page with text nodes only, so nothing from a call record can
// become markup.
'use strict';

const FILTERS = ['from', 'to', 'ext', 'number', 'direction', 'unanswered', 'condition'];
const CALL_COLUMNS = [
  ['date', 'Date'], ['time', 'Time'], ['ext', 'Ext'], ['co', 'CO'], ['direction', 'Direction'],
  ['number', 'Number'], ['caller_id', 'Caller ID'], ['ring_s', 'Ring'], ['duration_s', 'Duration'],
  ['cost', 'Cost'], ['currency', ''], ['account', 'Account'], ['condition', 'Cond.'],
];
const DIRECTIONS = { in: 'incoming', out: 'outgoing', internal: 'internal' };
const REPORT_NAMES = {
  ext: 'Extension', day: 'Day', month: 'Month', hour: 'Hour', weekday: 'Weekday', co: 'CO line',
  number: 'Number', department: 'Department', count: 'Calls', answered: 'Answered', unanswered: 'Unanswered',
  duration_s: 'Duration', avg_duration_s: 'Average', cost: 'Cost', currency: 'Currency', site: 'Site',
};
const REPORT_ROWS_SHOWN = 500;

const $ = (id) => document.getElementById(id);
let state = null;
let olderKey = '';  // where the page after the shown one goes on
const olderTrail = [];  // the keys of the pages gone through to reach this one
let shownNewest = null;  // the newest call id the calls page was fetched for
let lastKeys = new Set();
let refreshTimer = null;

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

function readAddress() {
  const p = new URLSearchParams(location.search);
  const filter = new URLSearchParams();
  for (const k of FILTERS) {
    const v = p.get(k);
    if (v) filter.set(k, v);
  }
  const page = Math.max(0, parseInt(p.get('page') || '0', 10) || 0);
  // An older page goes on after the last call of the page before it.
  const older = page > 0 ? p.get('older') || '' : '';
  return { view: p.get('view') === 'report' ? 'report' : 'calls', filter, page, older, by: p.get('by') || 'ext' };
}

function address(s) {
  const p = new URLSearchParams();
  if (s.view === 'report') {
    p.set('view', 'report');
    p.set('by', s.by);
  }
  for (const [k, v] of s.filter) p.set(k, v);
  if (s.view === 'calls' && s.page > 0) {
    p.set('page', String(s.page));
    if (s.older) p.set('older', s.older);
  }
  const q = p.toString();
  return '/' + (q ? '?' + q : '');
}

function go(s) {
  if (!s.page) olderTrail.length = 0;
  history.pushState(null, '', address(s));
  show();
}

function duration(seconds) {
  const s = Number(seconds);
  if (!isFinite(s)) return '';
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
  const two = (x) => String(x).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(r)}` : `${m}:${two(r)}`;
}

function message(text, error) {
  const m = $('message');
  m.textContent = text || '';
  m.className = error ? 'error' : '';
}

async function fetchJson(url) {
  const r = await fetch(url, { credentials: 'same-origin', cache: 'no-store' });
  if (r.status === 401) {
    location.href = '/login';
    throw new Error('Log in first.');
  }
  if (!r.ok) throw new Error((await r.text()).trim() || `The server answered ${r.status}.`);
  return r.json();
}

function fillForm() {
  const f = $('filters');
  const active = [...state.filter.keys()].length;
  $('filter-summary').textContent = active ? `Filters (${active} set)` : 'Filters';
  for (const k of FILTERS) {
    const input = f.elements[k];
    const v = state.filter.get(k) || '';
    if (input.type === 'checkbox') {
      input.checked = v === '1';
    } else if (input.type === 'datetime-local' && v) {
      const t = v.replace(' ', 'T');
      input.value = t.length === 10 ? t + (k === 'to' ? 'T23:59' : 'T00:00') : t;
    } else {
      input.value = v;
    }
  }
  f.elements.by.value = state.by;
}

function formFilter() {
  const f = $('filters');
  const filter = new URLSearchParams();
  for (const k of FILTERS) {
    const input = f.elements[k];
    if (input.type === 'checkbox') {
      if (input.checked) filter.set(k, '1');
    } else if (input.value.trim()) {
      filter.set(k, input.value.trim());
    }
  }
  return filter;
}

function filterLink(key, value) {
  const s = { view: 'calls', filter: new URLSearchParams(state.filter), page: 0, by: state.by };
  s.filter.set(key, value);
  const a = el('a', value, key);
  a.href = address(s);
  a.addEventListener('click', (e) => {
    if (e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey) return;
    e.preventDefault();
    go(s);
  });
  return a;
}

async function showCalls() {
  const q = new URLSearchParams(state.filter);
  if (state.page > 0) q.set('page', String(state.page));
  if (state.page > 0 && state.older) q.set('older', state.older);
  const newest = live.newest;
  const data = await fetchJson('/api/calls?' + q);
  shownNewest = newest;
  const index = {};
  data.columns.forEach((c, i) => { index[c] = i; });
  const head = $('calls').tHead;
  head.replaceChildren();
  const hr = head.insertRow();
  for (const [key, title] of CALL_COLUMNS) {
    const th = el('th', title, 'col-' + key);
    if (data.numeric[index[key]]) th.classList.add('n');
    hr.appendChild(th);
  }
  const body = $('calls').tBodies[0];
  body.replaceChildren();
  const keys = new Set();
  for (const row of data.rows) {
    const v = (k) => row[index[k]];
    const tr = body.insertRow();
    tr.className = 'call';
    const key = v('date') + ' ' + v('time') + ' ' + v('line');
    keys.add(key);
    if (lastKeys.size > 0 && !lastKeys.has(key) && state.page === 0) tr.classList.add('fresh');
    if (v('direction') === 'in' && (Number(v('duration_s')) === 0 || v('condition') === 'NA')) {
      tr.classList.add('unanswered');
    }
    for (const [k] of CALL_COLUMNS) {
      const td = tr.insertCell();
      td.className = 'col-' + k;
      const value = v(k);
      if (data.numeric[index[k]]) td.classList.add('n');
      if ((k === 'ext' || k === 'number' || k === 'caller_id') && value) {
        td.appendChild(filterLink(k === 'caller_id' ? 'number' : k, value));
        if (k === 'ext' && v('ext_name')) td.append(' ', el('span', v('ext_name'), 'name'));
      } else if (k === 'direction') {
        td.textContent = DIRECTIONS[value] || value || '';
        td.classList.add('dir');
      } else if (k === 'duration_s' || k === 'ring_s') {
        td.textContent = value === null ? '' : duration(value);
      } else {
        td.textContent = value === null ? '' : value;
      }
    }
  }
  lastKeys = keys;
  $('page-info').textContent = data.rows.length === 0 ? 'No calls match.' : `Page ${state.page + 1}`;
  $('newer').disabled = state.page === 0;
  $('older').disabled = !data.more;
  olderKey = data.older || '';
  message('');
}

async function showReport() {
  const q = new URLSearchParams(state.filter);
  q.set('by', state.by);
  const data = await fetchJson('/api/report?' + q);
  const t = $('report');
  t.tHead.replaceChildren();
  t.tBodies[0].replaceChildren();
  t.tFoot.replaceChildren();
  const hr = t.tHead.insertRow();
  data.columns.forEach((c, i) => {
    hr.appendChild(el('th', REPORT_NAMES[c] || c, data.numeric[i] ? 'n' : ''));
  });
  const ix = {};
  data.columns.forEach((c, i) => { ix[c] = i; });
  // A total per currency: sums of different currencies are never added up.
  const totals = new Map();
  for (const row of data.rows) {
    const currency = row[ix.currency] || '';
    if (!totals.has(currency)) {
      totals.set(currency, { count: 0, answered: 0, unanswered: 0, duration_s: 0, cost: 0, costed: false });
    }
    const total = totals.get(currency);
    total.count += Number(row[ix.count]);
    total.answered += Number(row[ix.answered]);
    total.unanswered += Number(row[ix.unanswered]);
    total.duration_s += Number(row[ix.duration_s]);
    if (row[ix.cost] !== null) {
      total.costed = true;
      total.cost += Math.round(Number(row[ix.cost]) * 1000);
    }
  }
  data.rows.slice(0, REPORT_ROWS_SHOWN).forEach((row) => {
    const tr = t.tBodies[0].insertRow();
    row.forEach((value, i) => {
      const c = data.columns[i];
      const td = tr.insertCell();
      if (data.numeric[i]) td.className = 'n';
      if (i === 0 && (c === 'ext' || c === 'number') && value) {
        td.appendChild(filterLink(c, value));
      } else if (c === 'duration_s' || c === 'avg_duration_s') {
        td.textContent = duration(value);
      } else {
        td.textContent = value === null ? '' : value;
      }
    });
  });
  for (const [currency, total] of [...totals.entries()].sort()) {
    const fr = t.tFoot.insertRow();
    const avg = total.answered > 0 ? Math.round(total.duration_s / total.answered) : 0;
    const cells = [totals.size > 1 ? 'Total ' + (currency || '(no cost)') : 'Total', total.count,
      total.answered, total.unanswered, duration(total.duration_s), duration(avg),
      total.costed ? (total.cost / 1000).toFixed(2) : '', currency];
    cells.forEach((c, i) => fr.appendChild(el('td', c, i > 0 && i < 7 ? 'n' : '')));
  }
  drawChart(data, ix);
  message(data.rows.length > REPORT_ROWS_SHOWN
    ? `The first ${REPORT_ROWS_SHOWN} of ${data.rows.length} rows are shown; the CSV holds them all.`
    : (data.rows.length === 0 ? 'No calls match.' : ''));
}

function drawChart(data, ix) {
  const chart = $('chart');
  chart.replaceChildren();
  const legend = el('div', null, 'legend');
  legend.append(el('span', null, 'calls'), 'calls', el('span', null, 'duration'), 'duration');
  chart.appendChild(legend);
  const rows = data.rows.slice(0, 60);
  const maxCount = Math.max(1, ...rows.map((r) => Number(r[ix.count])));
  const maxDuration = Math.max(1, ...rows.map((r) => Number(r[ix.duration_s])));
  for (const r of rows) {
    const line = el('div', null, 'bar-row');
    line.appendChild(el('div', r[0], 'key'));
    const calls = el('div', null, 'bar calls');
    calls.style.width = (100 * Number(r[ix.count]) / maxCount) + '%';
    calls.title = `${r[ix.count]} calls`;
    const dur = el('div', null, 'bar duration');
    dur.style.width = (100 * Number(r[ix.duration_s]) / maxDuration) + '%';
    dur.title = duration(r[ix.duration_s]);
    line.append(calls, dur);
    chart.appendChild(line);
  }
  if (data.rows.length > rows.length) chart.appendChild(el('div', `and ${data.rows.length - rows.length} more`, 'legend'));
}

async function show() {
  state = readAddress();
  fillForm();
  const report = state.view === 'report';
  $('tab-calls').classList.toggle('active', !report);
  $('tab-report').classList.toggle('active', report);
  $('calls-view').hidden = report;
  $('report-view').hidden = !report;
  $('by-label').hidden = !report;
  const q = new URLSearchParams(state.filter);
  if (report) q.set('by', state.by);
  $('csv').href = (report ? '/report.csv?' : '/calls.csv?') + q;
  document.title = report ? 'Dravik: report' : 'Dravik calls';
  try {
    await (report ? showReport() : showCalls());
  } catch (e) {
    message(e.message, true);
  }
}

// The live state from the server's event stream.
const live = { newest: null };

function stamp(s) {
  let text;
  if (s.error) text = s.error;
  else if (!s.last_stored) text = 'No calls stored yet';
  else text = 'Last call stored ' + s.last_stored;
  // The collector's alarm comes first: it says why no calls arrive.
  return s.alarm ? 'Collector: ' + s.alarm + ' \u2014 ' + text : text;
}

function onStatus(s) {
  live.newest = s.newest_id;
  $('live-text').textContent = stamp(s);
  $('live-text').classList.toggle('alarm', !!s.alarm);
  if (state && state.view === 'calls' && state.page === 0 && shownNewest !== s.newest_id) {
    // Calls arriving in a burst are fetched once.
    clearTimeout(refreshTimer);
    refreshTimer = setTimeout(() => { showCalls().catch((e) => message(e.message, true)); }, 150);
  } else if (state && state.view === 'report' && shownNewest !== null && shownNewest !== s.newest_id) {
    shownNewest = s.newest_id;
  }
}

function connectLive() {
  const source = new EventSource('/events');
  source.addEventListener('status', (e) => {
    $('live').className = 'on';
    onStatus(JSON.parse(e.data));
  });
  source.onerror = () => {
    $('live').className = 'off';
    $('live-text').textContent = 'Live updates paused, reconnecting\u2026';
  };
}

document.addEventListener('DOMContentLoaded', async () => {
  // On a phone the filters fold away, so the calls come first.
  if (window.matchMedia('(max-width: 700px)').matches) $('filter-box').open = false;
  $('filters').addEventListener('submit', (e) => {
    e.preventDefault();
    go({ view: state.view, filter: formFilter(), page: 0, by: $('filters').elements.by.value });
  });
  $('filters').elements.by.addEventListener('change', () => {
    go({ view: 'report', filter: formFilter(), page: 0, by: $('filters').elements.by.value });
  });
  $('clear').addEventListener('click', () => go({ view: state.view, filter: new URLSearchParams(), page: 0, by: state.by }));
  $('newer').addEventListener('click', () => {
    const back = olderTrail.pop() || '';
    go({ ...state, page: back ? Math.max(0, state.page - 1) : 0, older: back });
  });
  $('older').addEventListener('click', () => {
    olderTrail.push(state.older || '');
    go({ ...state, page: state.page + 1, older: olderKey });
  });
  for (const [id, view] of [['tab-calls', 'calls'], ['tab-report', 'report']]) {
    $(id).addEventListener('click', (e) => {
      e.preventDefault();
      go({ view, filter: state.filter, page: 0, by: state.by });
    });
  }
  window.addEventListener('popstate', show);
  try {
    const s = await fetchJson('/api/status');
    $('logout').hidden = !s.login;
    live.newest = s.newest_id;
    $('live-text').textContent = stamp(s);
    $('live-text').classList.toggle('alarm', !!s.alarm);
  } catch (e) {
    message(e.message, true);
  }
  await show();
  connectLive();
});
