// The plan view: radars with range rings and their state, cameras (a
// pointing one with its field of view as a wedge), tracks
// with their number and trail, details on click. It asks quar's API every
// second (the devices every five), lists the open alarms with a form to
// acknowledge each, marks the alarmed tracks, draws the zones (by kind,
// and whether armed), and draws with Leaflet when quar serves
// it, else on an SVG of its own.
import { EARTH, rad, distance, niceStep, fmtTime, fmtClock, fmtNum } from './geo.js';
import { health, downText } from './health.js';
import { LeafletView } from './leaflet_view.js';
import { PlainView } from './plain_view.js';
import { alarmedTracks, refresh as refreshAlarms } from './alarms.js';
import { cameraButtons, followButtons, mapClick, onOrder } from './ptz.js';

const state = { config: null, devices: [], zones: [], tracks: new Map(), selected: null, view: null, fitted: false, failures: 0 };
const $ = (id) => document.getElementById(id);

// Full opacity for the first half of the time-out, then fading out.
function opacity(ageMs) {
  const t = (state.config && state.config.track_timeout_s || 60) * 1000;
  if (ageMs <= t / 2) return 1;
  return Math.max(0.1, 1 - (ageMs - t / 2) / (t / 2));
}

// Rings for a radar: spaced to cover its farthest live track (10 km without one).
function ringRadii(radar) {
  let far = 0;
  for (const t of state.tracks.values())
    if (t.device === radar.id) far = Math.max(far, distance(radar.pos, t.pos));
  if (far === 0) far = 10000;
  const step = niceStep(far / 4);
  const radii = [];
  for (let r = step; r < far + step && radii.length < 12; r += step) radii.push(r);
  return radii;
}

// The corners of a radar's outer ring, so a first view shows the rings.
function ringBox(r) {
  const radii = ringRadii(r);
  const m = radii.length ? radii[radii.length - 1] : 1000;
  const dLat = m / EARTH * 180 / Math.PI, dLon = dLat / Math.cos(rad(r.pos[0]));
  return [[r.pos[0] - dLat, r.pos[1] - dLon], [r.pos[0] + dLat, r.pos[1] + dLon]];
}

function select(id) {
  state.selected = id;
  render();
}

// Writes are taken (not the open form): the camera controls show.
const writes = () => !!(state.config && state.config.writes);
// The cameras that point, whether or not they have moved yet.
const pointing = () => state.devices.filter((d) => d.camera && d.camera.ptz);

const page = { opacity, ringRadii, select, selected: () => state.selected, mapClick: (pos) => writes() && mapClick(pos) };

// The pictures taken for the track's events, each with its time.
function showPictures(t) {
  const pictures = $('d-pictures');
  const key = JSON.stringify(t.pictures);
  if (pictures.getAttribute('data-key') === t.id + key) return;
  pictures.setAttribute('data-key', t.id + key);
  pictures.textContent = '';
  for (const p of t.pictures) {
    const fig = document.createElement('figure');
    fig.className = 'event-picture';
    const img = document.createElement('img');
    img.alt = 'picture of ' + p.camera;
    img.src = p.url;
    img.onerror = () => fig.remove();
    const cap = document.createElement('figcaption');
    cap.textContent = p.camera + ', ' + fmtTime(p.fetched_ms) + ' (event ' + fmtClock(p.event_ms) + ')';
    fig.append(img, cap);
    pictures.appendChild(fig);
  }
}

function showDetails() {
  const t = state.selected && state.tracks.get(state.selected);
  $('details').hidden = !t;
  if (!t) return;
  $('d-number').textContent = t.number;
  $('d-id').textContent = t.id;
  $('d-device').textContent = t.device;
  $('d-site').textContent = t.site || '';
  $('d-site').hidden = $('d-site-label').hidden = !t.site;
  $('d-first').textContent = fmtTime(t.first);
  $('d-last').textContent = fmtTime(t.last);
  $('d-lat').textContent = fmtNum(t.pos[0], 6);
  $('d-lon').textContent = fmtNum(t.pos[1], 6);
  $('d-speed').textContent = typeof t.speed_kn === 'number' ? t.speed_kn.toFixed(1) + ' kn (' + t.speed_mps.toFixed(1) + ' m/s)' : '-';
  $('d-course').textContent = typeof t.course === 'number' ? t.course.toFixed(0) + '\u00b0' : '-';
  $('d-witnesses').textContent = t.witnesses.length ? t.witnesses.join(', ') : 'none';
  followButtons($('d-ptz'), writes() ? pointing() : [], t);
  showPictures(t);
}

function list(el, items, make) {
  el.textContent = '';
  for (const it of items) el.appendChild(make(it));
}

function radarItem(d) {
  const li = document.createElement('li');
  li.className = 'radar ' + d.health;
  li.setAttribute('data-device', d.id);
  li.setAttribute('data-health', d.health);
  li.textContent = d.id + ' \u2014 ' + d.state + (d.pos ? ' at ' + d.pos[0].toFixed(5) + ', ' + d.pos[1].toFixed(5) + ' (' + d.source + ')' : ', no position');
  return li;
}

// A camera's line: its state, its last picture and when it came. The
// picture is loaded again only when a newer one came.
const cameraPictures = new Map();
function cameraItem(d) {
  const li = document.createElement('li');
  li.className = 'camera ' + d.health;
  li.setAttribute('data-device', d.id);
  li.setAttribute('data-health', d.health);
  const last = d.camera && d.camera.last_picture_ms;
  li.textContent = d.id + ' \u2014 ' + d.state + (last ? ', last picture ' + fmtClock(last) : ', no picture yet') +
    (d.pos ? '' : ', no position');
  if (last) {
    let img = cameraPictures.get(d.id);
    if (!img || img.getAttribute('data-ms') !== String(last)) {
      img = document.createElement('img');
      img.alt = 'last picture of ' + d.id;
      img.setAttribute('data-ms', String(last));
      img.src = '/api/cameras/' + encodeURIComponent(d.id) + '/latest.jpg';
      cameraPictures.set(d.id, img);
    }
    li.appendChild(img);
  }
  if (writes() && d.camera && d.camera.ptz) li.appendChild(cameraButtons(d));
  return li;
}

// The header and the banner: which radars are not connected, and since when.
function showHealth(radars, generatedMs) {
  const down = radars.filter((r) => r.health !== 'up');
  const banner = $('banner');
  banner.hidden = down.length === 0;
  list(banner, down, (r) => {
    const div = document.createElement('div');
    div.className = 'down-radar ' + r.health;
    div.setAttribute('data-device', r.id);
    div.textContent = downText(r);
    return div;
  });
  const up = radars.length - down.length;
  if (radars.length && !up) {
    $('status').textContent = 'no radar connected';
    $('status').className = 'status bad';
  } else {
    $('status').textContent = (down.length ? 'live (' + up + ' of ' + radars.length + ' radars), ' : 'live, ') + fmtClock(generatedMs);
    $('status').className = down.length ? 'status bad' : 'status';
  }
}

function render(generatedMs) {
  const view = state.view;
  const radars = state.devices.filter((d) => d.role !== 'camera');
  const cameras = state.devices.filter((d) => d.role === 'camera');
  const placed = radars.filter((d) => d.pos), placedCameras = cameras.filter((d) => d.pos);
  const byId = new Map(state.devices.map((d) => [d.id, d]));
  const tracks = [...state.tracks.values()];
  const alarmed = alarmedTracks();
  for (const t of tracks) t.alarmed = alarmed.has(t.id);
  // A track of a radar that is not connected is old news: drawn as stale.
  for (const t of tracks) {
    const d = byId.get(t.device);
    t.stale = !!d && d.health !== 'up';
  }
  if (!state.fitted && (placed.length || tracks.length)) {
    view.fit(placed.map((r) => r.pos).concat(tracks.map((t) => t.pos), placedCameras.map((c) => c.pos)).concat(...placed.map((r) => ringBox(r))));
    state.fitted = true;
  }
  if (view.kind === 'leaflet') {
    view.zones(state.zones);
    placed.forEach((r) => view.radar(r));
    placedCameras.forEach((c) => view.camera(c));
    tracks.forEach((t) => view.track(t, t.id === state.selected));
  } else {
    view.frame(placed, placedCameras, tracks, state.zones);
  }
  list($('radar-list'), radars, radarItem);
  list($('camera-list'), cameras, cameraItem);
  list($('track-list'), tracks, (t) => {
    const li = document.createElement('li');
    li.className = 'track' + (t.id === state.selected ? ' selected' : '') + (t.stale ? ' stale' : '') + (t.alarmed ? ' alarmed' : '');
    li.setAttribute('data-track', t.id);
    li.setAttribute('data-points', String(t.trail.length));
    if (t.site) li.setAttribute('data-site', t.site);
    li.textContent = '#' + t.number + ' ' + (t.site ? t.site + '/' : '') + t.device + ' \u2014 ' + fmtNum(t.speed_kn, 1) + ' kn ' + fmtNum(t.course, 0) + '\u00b0';
    li.addEventListener('click', () => select(t.id));
    return li;
  });
  $('counts').textContent = placed.length + ' radar(s), ' + cameras.length + ' camera(s), ' + tracks.length + ' track(s)';
  if (generatedMs) showHealth(radars, generatedMs);
  showDetails();
}

async function getJSON(url) {
  const r = await fetch(url, { cache: 'no-store', credentials: 'same-origin' });
  // Without access (no session, or it ended): back to the login form.
  if (r.status === 401) location.replace('/login');
  if (!r.ok) throw new Error(url + ': ' + r.status);
  return r.json();
}

function device(f) {
  const p = f.properties;
  return {
    id: f.id, state: p.state, role: p.role, camera: p.camera,
    health: health(p), since: p.state_since_ms, reason: p.pause_reason || p.failure_reason || p.failing_reason || '',
    pos: f.geometry ? [f.geometry.coordinates[1], f.geometry.coordinates[0]]
      : p.camera && p.camera.ptz ? [p.camera.ptz.lat, p.camera.ptz.lon] : null,
    source: p.position ? p.position.source : null,
    ptz: p.camera && p.camera.ptz && p.camera.ptz.pointed ? p.camera.ptz : null,
  };
}

// A zone: its name, kind, whether armed (null: not an alarm zone) and
// its polygons' rings as [latitude, longitude].
function zone(f) {
  const p = f.properties;
  return {
    name: p.name, kind: p.kind, armed: p.armed, open: p.open_alarms,
    polygons: f.geometry.coordinates.map((poly) => poly.map((ring) => ring.map((c) => [c[1], c[0]]))),
  };
}

function takeTracks(fc) {
  const seen = new Set();
  const trails = new Map();
  for (const f of fc.features)
    if (f.properties.kind === 'trail') trails.set(f.properties.track, f.geometry.coordinates.map((c) => [c[1], c[0]]));
  for (const f of fc.features) {
    if (f.properties.kind !== 'track') continue;
    const p = f.properties, c = f.geometry.coordinates;
    const pos = [c[1], c[0]];
    seen.add(f.id);
    state.tracks.set(f.id, {
      id: f.id, site: p.site || '', device: p.device, number: p.track_number, first: p.first_seen_ms, last: p.last_report_ms,
      age: p.age_ms, pos, trail: trails.get(f.id) || [pos], speed_mps: p.speed_mps, speed_kn: p.speed_kn,
      course: p.course_deg, witnesses: p.witnesses, pictures: p.pictures || [],
    });
  }
  // "#select-first" in the address opens the details of the newest track.
  if (!state.selected && location.hash === '#select-first' && fc.features.length)
    state.selected = fc.features[0].id;
  for (const id of [...state.tracks.keys()]) {
    if (seen.has(id)) continue;
    state.tracks.delete(id);
    if (state.view.remove) state.view.remove(id);
    if (state.selected === id) state.selected = null;
  }
}

let devicesDue = 0;
async function poll() {
  try {
    if (devicesDue-- <= 0) {
      const devices = await getJSON('/api/devices');
      state.devices = devices.features.map(device);
      state.zones = (await getJSON('/api/zones')).features.map(zone);
      // Every five seconds; every second while a camera points (its wedge turns).
      devicesDue = state.devices.some((d) => d.ptz) ? 0 : 4;
    }
    await refreshAlarms();
    const fc = await getJSON('/api/tracks?trails=1');
    takeTracks(fc);
    state.failures = 0;
    render(fc.generated_ms);
  } catch (e) {
    state.failures++;
    $('status').textContent = 'no answer from quar (' + e.message + ')';
    $('status').className = 'status bad';
  }
}

async function start() {
  try {
    state.config = await getJSON('/api/config');
  } catch {
    state.config = { tiles: null, track_timeout_s: 60, leaflet: false };
  }
  const el = $('map');
  state.view = window.L && state.config.leaflet !== false ? LeafletView(el, state.config.tiles, page) : PlainView(el, page);
  document.body.setAttribute('data-view', state.view.kind);
  $('d-close').addEventListener('click', () => select(null));
  // After a camera's order: its wedge as soon as quar has it.
  onOrder(() => {
    devicesDue = 0;
    poll();
  });
  await poll();
  setInterval(poll, 1000);
}
start();
