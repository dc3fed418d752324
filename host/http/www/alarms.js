// The alarm list: the open alarms (newest change first), each with its
// zone, severity, state and track, and a form to acknowledge it with a
// note. Asks quar every second; acknowledging is a POST from this page's
// own origin with the session cookie.
import { fmtClock } from './geo.js';

const $ = (id) => document.getElementById(id);
let open = [];

// The identities of the tracks with an open alarm.
export function alarmedTracks() {
  return new Set(open.filter((a) => a.state !== 'cleared-unacknowledged').map((a) => a.track));
}

async function acknowledge(id, site, note, button) {
  button.disabled = true;
  try {
    const r = await fetch('/api/alarms/' + encodeURIComponent(id) + '/ack', {
      method: 'POST', credentials: 'same-origin', cache: 'no-store',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(site ? { note, site } : { note }).toString(),
    });
    $('alarm-status').textContent = r.ok ? 'acknowledged' : 'not acknowledged: ' + (await r.text()).trim();
  } catch (e) {
    $('alarm-status').textContent = 'not acknowledged: ' + e.message;
  }
  await refresh();
}

function alarmItem(a) {
  const li = document.createElement('li');
  li.className = 'alarm ' + a.severity + ' ' + a.state;
  li.setAttribute('data-alarm', a.id);
  li.setAttribute('data-state', a.state);
  if (a.site) li.setAttribute('data-site', a.site);
  const last = a.history.length ? a.history[a.history.length - 1] : null;
  const text = document.createElement('span');
  text.textContent = (a.site ? a.site + ': ' : '') + a.zone + ' (' + a.severity + ') #' + a.track_number + ' ' +
    a.device + ' \u2014 ' + a.state +
    (last ? ' ' + fmtClock(Date.parse(last.time)) : '');
  li.appendChild(text);
  if (a.state === 'active-unacknowledged' || a.state === 'cleared-unacknowledged') {
    const form = document.createElement('form');
    form.className = 'ack';
    const note = document.createElement('input');
    note.type = 'text';
    note.name = 'note';
    note.maxLength = 1000;
    note.placeholder = 'note';
    const button = document.createElement('button');
    button.type = 'submit';
    button.textContent = 'Acknowledge';
    form.append(note, button);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      acknowledge(a.id, a.site || '', note.value, button);
    });
    li.appendChild(form);
  }
  return li;
}

// Keeps a note being typed: the list is drawn again only when it changed.
let shown = '';
export async function refresh() {
  let doc;
  try {
    const r = await fetch('/api/alarms', { cache: 'no-store', credentials: 'same-origin' });
    if (!r.ok) return;
    doc = await r.json();
  } catch {
    return;
  }
  open = doc.alarms.filter((a) => a.state !== 'closed');
  const key = JSON.stringify(open.map((a) => [a.id, a.state]));
  if (key === shown) return;
  shown = key;
  const el = $('alarm-list');
  el.textContent = '';
  for (const a of open) el.appendChild(alarmItem(a));
  $('alarm-count').textContent = String(open.length);
}
