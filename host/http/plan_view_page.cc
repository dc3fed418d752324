// The plan view: one page, no build step, nothing from outside. With
// Leaflet (served by quar from the Debian package) it draws on a Leaflet
// map; without it, on an SVG of its own. Either way: radars with range
// rings, tracks with their number and trail, details on click, a grid and
// a scale unless a tile server is given.
#include "http/plan_view_page.h"

namespace quar_http {

// Returns a fixed skeleton with no data in it; the script fills it in by element id. The ids
// status, counts, map, details, radar-list, track-list, d-pictures, d-close and the d- fields of
// the list are looked up by exact name in plan_view_js, and its lookup helper does not check for a
// missing element. Renaming or removing one here without changing the script makes it throw when
// it reaches that element. The details section starts hidden and is shown only while the selected
// track is in the script's table. The style sheet depends on several of the same ids, so a rename
// touches all three functions.
std::string plan_view_html()
{
  // The order in the head matters. The Leaflet script has no defer, so it has run, or failed to
  // load, before the deferred plan.js starts; by then the body is parsed too. That lets plan.js
  // test window.L once to choose its drawing and find its elements without waiting for an event.
  // If Leaflet is not served, the page still works with the SVG drawing. plan.css comes after
  // leaflet.css so that its rules win where both are equally specific, as for the track labels.
  // The text starts right after the opening parenthesis, which keeps the doctype at the very first
  // byte.
  return R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quar: situation</title>
<link rel="stylesheet" href="/leaflet/leaflet.css">
<link rel="stylesheet" href="/plan.css">
<script src="/leaflet/leaflet.js"></script>
<script src="/plan.js" defer></script>
</head>
<body>
<header id="bar">
  <strong>quar</strong> situation
  <span id="status" class="status">connecting&hellip;</span>
  <span id="counts"></span>
</header>
<main>
  <div id="map" aria-label="plan view"></div>
  <aside id="side">
    <section id="details" hidden>
      <h2>Track <span id="d-number"></span></h2>
      <dl>
        <dt>Identity</dt><dd id="d-id"></dd>
        <dt>Device</dt><dd id="d-device"></dd>
        <dt>First seen</dt><dd id="d-first"></dd>
        <dt>Last report</dt><dd id="d-last"></dd>
        <dt>Latitude</dt><dd id="d-lat"></dd>
        <dt>Longitude</dt><dd id="d-lon"></dd>
        <dt>Speed</dt><dd id="d-speed"></dd>
        <dt>Course</dt><dd id="d-course"></dd>
        <dt>Witnesses</dt><dd id="d-witnesses"></dd>
      </dl>
      <div id="d-pictures"></div>
      <button id="d-close" type="button">Close</button>
    </section>
    <section>
      <h2>Radars</h2>
      <ul id="radar-list"></ul>
    </section>
    <section>
      <h2>Tracks</h2>
      <ul id="track-list"></ul>
    </section>
  </aside>
</main>
</body>
</html>
)HTML";
}

// One sheet serves both drawings. Rules under svg.plain reach only the SVG that PlainView creates;
// Leaflet's shapes take their colours from options in plan_view_js, though they carry the same
// class names. The marker, trail and ring colours therefore stand in two places: #1565c0 for a
// track, #e65100 for a selected one, #0b3d91 for trails and #2e7d32 for radars. Change both, or
// the two drawings drift apart. The script toggles two state classes that the rules here rely on:
// bad on the status text after a failed poll, and selected on list entries and on PlainView's
// markers.
std::string plan_view_css()
{
  // Some declarations hold the layout together. The min-height of 0 on main lets it shrink below
  // its content, so a long track list scrolls inside the side panel and does not stretch the page.
  // The relative position of the map is what the absolutely placed SVG and scale bar are measured
  // from. The grid display is set on the dl and not on the details section itself, because a
  // display rule on the section would override its hidden attribute and keep it visible. Breaking
  // words anywhere keeps long identities within the 280px panel. Hiding the label's ::before
  // removes the arrow Leaflet draws on tooltips.
  return R"CSS(#d-pictures figure { margin: 6px 0; }
#d-pictures img { display: block; max-width: 100%; border: 1px solid #c8d0d8; }
#d-pictures figcaption { font-size: 12px; color: #55606b; }
html, body { margin: 0; height: 100%; font: 14px/1.35 system-ui, sans-serif; color: #1d2630; }
body { display: flex; flex-direction: column; }
#bar { padding: 6px 12px; background: #1d2630; color: #e8eef3; display: flex; gap: 16px; align-items: baseline; }
#bar .status { color: #9fb3c3; }
#bar .status.bad { color: #ffb4a8; }
main { flex: 1; display: flex; min-height: 0; }
#map { flex: 1; position: relative; background: #f4f6f3; overflow: hidden; }
#side { width: 280px; overflow-y: auto; border-left: 1px solid #c9d2d9; padding: 0 12px; background: #fff; }
#side h2 { font-size: 14px; margin: 14px 0 6px; }
#side ul { list-style: none; padding: 0; margin: 0; }
#side li { padding: 3px 0; cursor: pointer; border-bottom: 1px solid #eef1f3; }
#side li.selected { font-weight: bold; }
#details dl { display: grid; grid-template-columns: auto 1fr; gap: 2px 8px; margin: 0 0 8px; }
#details dt { color: #5b6b78; }
#details dd { margin: 0; overflow-wrap: anywhere; }
.track-label { background: transparent; border: 0; box-shadow: none; font-weight: bold; color: #0b3d91; padding: 0 2px; }
.track-label::before { display: none; }
.radar-label { font-weight: bold; }
.grid-label { font-size: 11px; fill: #6a7a86; color: #6a7a86; white-space: nowrap; }
svg.plain { position: absolute; inset: 0; width: 100%; height: 100%; cursor: grab; }
svg.plain .grid { stroke: #d5dcd2; stroke-width: 1; }
svg.plain .range-ring { fill: none; stroke: #2e7d32; stroke-width: 1; stroke-dasharray: 4 4; }
svg.plain .track-trail { fill: none; stroke: #0b3d91; stroke-width: 2; stroke-opacity: 0.6; }
svg.plain .track-marker { fill: #1565c0; stroke: #fff; stroke-width: 1.5; cursor: pointer; }
svg.plain .track-marker.selected { fill: #e65100; }
svg.plain .radar-marker { fill: #2e7d32; stroke: #fff; stroke-width: 2; }
svg.plain text { font: 12px system-ui, sans-serif; }
svg.plain .track-label { fill: #0b3d91; font-weight: bold; }
.scale-bar { position: absolute; left: 12px; bottom: 12px; background: rgba(255,255,255,.8); padding: 2px 6px; font-size: 12px; }
.scale-bar div { height: 6px; border: 2px solid #333; border-top: 0; }
)CSS";
}

// The script runs as a loop: start reads the configuration, picks a view, polls once, then polls
// each second. A poll rebuilds the shared state and render draws from it, so clicks only change
// state.selected and render again. Devices are read on the first poll; the counter is then set to
// 4, so with prompt answers four polls skip them and the next reads them again. Trails are
// collected before tracks, since a track looks up its trail by id. Coordinates arrive as
// longitude, latitude and are swapped once here. Tracks absent from an answer are dropped; a
// failed poll keeps the last picture.
std::string plan_view_js()
{
  return R"JS('use strict';
(function () {
  const EARTH = 6378137;
  const state = { config: null, devices: [], tracks: new Map(), selected: null, view: null, fitted: false, failures: 0 };
  const $ = (id) => document.getElementById(id);
  // Names and numbers come from the configuration and the radars: always
  // as text, never as markup (a Leaflet tooltip takes a string as HTML).
  function textOf(v) {
    const span = document.createElement('span');
    span.textContent = String(v);
    return span;
  }

  function rad(d) { return d * Math.PI / 180; }
  function distance(a, b) {
    const dphi = rad(b[0] - a[0]), dl = rad(b[1] - a[1]);
    const h = Math.sin(dphi / 2) ** 2 + Math.cos(rad(a[0])) * Math.cos(rad(b[0])) * Math.sin(dl / 2) ** 2;
    return 2 * EARTH * Math.atan2(Math.sqrt(h), Math.sqrt(1 - h));
  }
  // A step of 1, 2 or 5 times a power of ten near the given size.
  function niceStep(size) {
    if (!(size > 0)) return 1;
    const p = Math.pow(10, Math.floor(Math.log10(size)));
    const f = size / p;
    return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * p;
  }
  function metres(m) { return m >= 1000 ? (m / 1000) + ' km' : Math.round(m) + ' m'; }
  function fmtTime(ms) { return ms ? new Date(ms).toISOString().replace('T', ' ').replace('Z', ' UTC') : '-'; }
  function fmtNum(v, digits) { return typeof v === 'number' ? v.toFixed(digits) : '-'; }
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

  // ---- drawing with Leaflet ------------------------------------------------
  function LeafletView(el, tiles) {
    const map = L.map(el, { zoomControl: true, attributionControl: !!tiles, preferCanvas: false, zoomSnap: 0.25 });
    map.setView([0, 0], 2);
    if (tiles) L.tileLayer(tiles, { maxZoom: 20 }).addTo(map);
    L.control.scale({ metric: true, imperial: false }).addTo(map);
    const gridLayer = L.layerGroup().addTo(map);
    const radarLayer = L.layerGroup().addTo(map);
    const trailLayer = L.layerGroup().addTo(map);
    const trackLayer = L.layerGroup().addTo(map);
    const radars = new Map(), tracks = new Map();

    function drawGrid() {
      gridLayer.clearLayers();
      if (tiles) return;
      const b = map.getBounds();
      const step = niceStep((b.getEast() - b.getWest()) / 6);
      const south = Math.max(-85, b.getSouth()), north = Math.min(85, b.getNorth());
      for (let lat = Math.ceil(south / step) * step; lat <= north; lat += step)
        L.polyline([[lat, b.getWest()], [lat, b.getEast()]], { color: '#c9d2c6', weight: 1, interactive: false, className: 'grid' }).addTo(gridLayer);
      for (let lon = Math.ceil(b.getWest() / step) * step; lon <= b.getEast(); lon += step)
        L.polyline([[south, lon], [north, lon]], { color: '#c9d2c6', weight: 1, interactive: false, className: 'grid' }).addTo(gridLayer);
    }
    map.on('moveend zoomend resize', drawGrid);

    return {
      kind: 'leaflet',
      fit(points) {
        if (!points.length) return;
        map.fitBounds(L.latLngBounds(points).pad(0.05), { maxZoom: 16 });
        drawGrid();
      },
      radar(r) {
        let v = radars.get(r.id);
        if (!v) {
          v = { marker: L.circleMarker(r.pos, { radius: 8, color: '#fff', weight: 2, fillColor: '#2e7d32', fillOpacity: 1, className: 'radar-marker' }), rings: [] };
          v.marker.bindTooltip(textOf(r.id), { permanent: true, direction: 'right', className: 'radar-label' });
          v.marker.addTo(radarLayer);
          radars.set(r.id, v);
        }
        v.marker.setLatLng(r.pos);
        const radii = ringRadii(r);
        const key = radii.join(',') + '@' + r.pos.join(',');
        if (v.key !== key) {
          v.rings.forEach((c) => radarLayer.removeLayer(c));
          v.rings = radii.map((m) => L.circle(r.pos, { radius: m, color: '#2e7d32', weight: 1, dashArray: '4 4', fill: false, interactive: false, className: 'range-ring' }).addTo(radarLayer));
          v.key = key;
        }
      },
      track(t, selected) {
        let v = tracks.get(t.id);
        if (!v) {
          v = {
            marker: L.circleMarker(t.pos, { radius: 6, color: '#fff', weight: 1.5, fillColor: '#1565c0', fillOpacity: 1, className: 'track-marker' }),
            trail: L.polyline(t.trail, { color: '#0b3d91', weight: 3, opacity: 0.7, interactive: false, className: 'track-trail' }),
          };
          v.marker.bindTooltip(textOf(t.number), { permanent: true, direction: 'right', offset: [6, 0], className: 'track-label' });
          v.marker.on('click', () => select(t.id));
          v.trail.addTo(trailLayer);
          v.marker.addTo(trackLayer);
          tracks.set(t.id, v);
        }
        const o = opacity(t.age);
        v.marker.setLatLng(t.pos);
        v.marker.setStyle({ fillColor: selected ? '#e65100' : '#1565c0', fillOpacity: o, opacity: o });
        if (v.number !== t.number) { v.marker.setTooltipContent(textOf(t.number)); v.number = t.number; }
        v.trail.setLatLngs(t.trail);
        v.trail.setStyle({ opacity: 0.7 * o });
        const el = v.trail.getElement && v.trail.getElement();
        if (el) { el.setAttribute('data-track', t.id); el.setAttribute('data-points', String(t.trail.length)); }
        const m = v.marker.getElement && v.marker.getElement();
        if (m) { m.setAttribute('data-track', t.id); m.setAttribute('data-number', String(t.number)); }
      },
      remove(id) {
        const v = tracks.get(id);
        if (!v) return;
        trackLayer.removeLayer(v.marker);
        trailLayer.removeLayer(v.trail);
        tracks.delete(id);
      },
    };
  }

  // ---- drawing without Leaflet: an SVG of our own --------------------------
  function PlainView(el) {
    const NS = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(NS, 'svg');
    svg.setAttribute('class', 'plain');
    el.appendChild(svg);
    const scaleBox = document.createElement('div');
    scaleBox.className = 'scale-bar';
    el.appendChild(scaleBox);
    const layers = {};
    for (const name of ['grid', 'rings', 'trails', 'radars', 'tracks']) {
      layers[name] = document.createElementNS(NS, 'g');
      svg.appendChild(layers[name]);
    }
    // Equirectangular around a centre; scale in pixels per metre.
    let centre = [0, 0], scale = 0.05, last = { radars: [], tracks: [] };
    function size() { return [el.clientWidth || 800, el.clientHeight || 600]; }
    function project(p) {
      const [w, h] = size();
      const x = rad(p[1] - centre[1]) * EARTH * Math.cos(rad(centre[0]));
      const y = rad(p[0] - centre[0]) * EARTH;
      return [w / 2 + x * scale, h / 2 - y * scale];
    }
    function unproject(px, py) {
      const [w, h] = size();
      const x = (px - w / 2) / scale, y = (h / 2 - py) / scale;
      return [centre[0] + y / EARTH * 180 / Math.PI, centre[1] + x / (EARTH * Math.cos(rad(centre[0]))) * 180 / Math.PI];
    }
    function node(tag, attrs, parent) {
      const n = document.createElementNS(NS, tag);
      for (const k in attrs) n.setAttribute(k, attrs[k]);
      parent.appendChild(n);
      return n;
    }
    function draw() {
      for (const name in layers) layers[name].textContent = '';
      const [w, h] = size();
      // Grid: lines every step metres from the centre, and a scale bar.
      const step = niceStep(w / scale / 6);
      const topLeft = unproject(0, 0), bottomRight = unproject(w, h);
      const dLat = step / EARTH * 180 / Math.PI, dLon = dLat / Math.cos(rad(centre[0]));
      for (let lat = Math.ceil(bottomRight[0] / dLat) * dLat; lat <= topLeft[0]; lat += dLat) {
        const y = project([lat, centre[1]])[1];
        node('line', { x1: 0, y1: y, x2: w, y2: y, class: 'grid' }, layers.grid);
      }
      for (let lon = Math.ceil(topLeft[1] / dLon) * dLon; lon <= bottomRight[1]; lon += dLon) {
        const x = project([centre[0], lon])[0];
        node('line', { x1: x, y1: 0, x2: x, y2: h, class: 'grid' }, layers.grid);
      }
      scaleBox.innerHTML = '';
      const bar = document.createElement('div');
      bar.style.width = Math.round(step * scale) + 'px';
      scaleBox.appendChild(bar);
      scaleBox.appendChild(document.createTextNode(metres(step)));
      for (const r of last.radars) {
        const [x, y] = project(r.pos);
        for (const m of ringRadii(r)) node('circle', { cx: x, cy: y, r: m * scale, class: 'range-ring' }, layers.rings);
        node('rect', { x: x - 7, y: y - 7, width: 14, height: 14, class: 'radar-marker', 'data-device': r.id }, layers.radars);
        const label = node('text', { x: x + 10, y: y + 4, class: 'radar-label' }, layers.radars);
        label.textContent = r.id;
      }
      for (const t of last.tracks) {
        const o = opacity(t.age);
        const pts = t.trail.map(project).map((p) => p[0].toFixed(1) + ',' + p[1].toFixed(1)).join(' ');
        node('polyline', { points: pts, class: 'track-trail', 'data-track': t.id, 'data-points': t.trail.length, 'stroke-opacity': 0.6 * o }, layers.trails);
        const [x, y] = project(t.pos);
        const c = node('circle', { cx: x, cy: y, r: 6, class: 'track-marker' + (t.id === state.selected ? ' selected' : ''), 'data-track': t.id, 'data-number': t.number, opacity: o }, layers.tracks);
        c.addEventListener('click', () => select(t.id));
        const label = node('text', { x: x + 8, y: y - 6, class: 'track-label', opacity: o }, layers.tracks);
        label.textContent = String(t.number);
      }
    }
    // Drag to pan, wheel to zoom.
    let drag = null;
    svg.addEventListener('mousedown', (e) => { drag = [e.clientX, e.clientY]; });
    window.addEventListener('mouseup', () => { drag = null; });
    window.addEventListener('mousemove', (e) => {
      if (!drag) return;
      const [w, h] = size();
      centre = unproject(w / 2 - (e.clientX - drag[0]), h / 2 - (e.clientY - drag[1]));
      drag = [e.clientX, e.clientY];
      draw();
    });
    svg.addEventListener('wheel', (e) => { e.preventDefault(); scale *= e.deltaY < 0 ? 1.25 : 0.8; draw(); }, { passive: false });
    window.addEventListener('resize', draw);
    return {
      kind: 'plain',
      fit(points) {
        if (!points.length) return;
        let s = 90, n = -90, wst = 180, e = -180;
        for (const p of points) { s = Math.min(s, p[0]); n = Math.max(n, p[0]); wst = Math.min(wst, p[1]); e = Math.max(e, p[1]); }
        centre = [(s + n) / 2, (wst + e) / 2];
        const [w, h] = size();
        const spanY = Math.max(200, distance([s, centre[1]], [n, centre[1]])) * 1.3;
        const spanX = Math.max(200, distance([centre[0], wst], [centre[0], e])) * 1.3;
        scale = Math.min(w / spanX, h / spanY);
      },
      frame(radars, tracks) { last = { radars, tracks }; draw(); },
    };
  }

  // ---- the side panel --------------------------------------------------------
  function select(id) {
    state.selected = id;
    render();
  }
  function showDetails() {
    const t = state.selected && state.tracks.get(state.selected);
    $('details').hidden = !t;
    if (!t) return;
    $('d-number').textContent = t.number;
    $('d-id').textContent = t.id;
    $('d-device').textContent = t.device;
    $('d-first').textContent = fmtTime(t.first);
    $('d-last').textContent = fmtTime(t.last);
    $('d-lat').textContent = fmtNum(t.pos[0], 6);
    $('d-lon').textContent = fmtNum(t.pos[1], 6);
    $('d-speed').textContent = typeof t.speed_kn === 'number' ? t.speed_kn.toFixed(1) + ' kn (' + t.speed_mps.toFixed(1) + ' m/s)' : '-';
    $('d-course').textContent = typeof t.course === 'number' ? t.course.toFixed(0) + '\u00b0' : '-';
    $('d-witnesses').textContent = t.witnesses.length ? t.witnesses.join(', ') : 'none';
    // Each witness camera's last picture; a witness without one shows none.
    const pictures = $('d-pictures');
    pictures.textContent = '';
    for (const w of t.witnesses) {
      const fig = document.createElement('figure');
      const img = document.createElement('img');
      img.alt = 'last picture of ' + w;
      img.src = '/api/cameras/' + encodeURIComponent(w) + '/latest.jpg';
      img.onerror = () => fig.remove();
      const cap = document.createElement('figcaption');
      cap.textContent = w;
      fig.append(img, cap);
      pictures.appendChild(fig);
    }
  }
  function list(el, items, make) {
    el.textContent = '';
    for (const it of items) el.appendChild(make(it));
  }

  function render() {
    const view = state.view;
    const radars = state.devices.filter((d) => d.pos);
    const tracks = [...state.tracks.values()];
    if (!state.fitted && (radars.length || tracks.length)) {
      view.fit(radars.map((r) => r.pos).concat(tracks.map((t) => t.pos)).concat(...radars.map((r) => ringBox(r))));
      state.fitted = true;
    }
    if (view.kind === 'leaflet') {
      radars.forEach((r) => view.radar(r));
      tracks.forEach((t) => view.track(t, t.id === state.selected));
    } else {
      view.frame(radars, tracks);
    }
    list($('radar-list'), state.devices, (d) => {
      const li = document.createElement('li');
      li.className = 'radar';
      li.setAttribute('data-device', d.id);
      li.textContent = d.id + ' \u2014 ' + d.state + (d.pos ? ' at ' + d.pos[0].toFixed(5) + ', ' + d.pos[1].toFixed(5) + ' (' + d.source + ')' : ', no position');
      return li;
    });
    list($('track-list'), tracks, (t) => {
      const li = document.createElement('li');
      li.className = 'track' + (t.id === state.selected ? ' selected' : '');
      li.setAttribute('data-track', t.id);
      li.setAttribute('data-points', String(t.trail.length));
      li.textContent = '#' + t.number + ' ' + t.device + ' \u2014 ' + fmtNum(t.speed_kn, 1) + ' kn ' + fmtNum(t.course, 0) + '\u00b0';
      li.addEventListener('click', () => select(t.id));
      return li;
    });
    $('counts').textContent = radars.length + ' radar(s), ' + tracks.length + ' track(s)';
    showDetails();
  }
  // The corners of a radar's outer ring, so a first view shows the rings.
  function ringBox(r) {
    const radii = ringRadii(r);
    const m = radii.length ? radii[radii.length - 1] : 1000;
    const dLat = m / EARTH * 180 / Math.PI, dLon = dLat / Math.cos(rad(r.pos[0]));
    return [[r.pos[0] - dLat, r.pos[1] - dLon], [r.pos[0] + dLat, r.pos[1] + dLon]];
  }

  async function getJSON(url) {
    const r = await fetch(url, { cache: 'no-store', credentials: 'same-origin' });
    // Without access (no session, or it ended): back to the login form.
    if (r.status === 401) location.replace('/login');
    if (!r.ok) throw new Error(url + ': ' + r.status);
    return r.json();
  }

  let devicesDue = 0;
  async function poll() {
    try {
      if (devicesDue-- <= 0) {
        const devices = await getJSON('/api/devices');
        state.devices = devices.features.map((f) => ({
          id: f.id, state: f.properties.state,
          pos: f.geometry ? [f.geometry.coordinates[1], f.geometry.coordinates[0]] : null,
          source: f.properties.position ? f.properties.position.source : null,
        }));
        devicesDue = 4;
      }
      const fc = await getJSON('/api/tracks?trails=1');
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
          id: f.id, device: p.device, number: p.track_number, first: p.first_seen_ms, last: p.last_report_ms,
          age: p.age_ms, pos, trail: trails.get(f.id) || [pos], speed_mps: p.speed_mps, speed_kn: p.speed_kn,
          course: p.course_deg, witnesses: p.witnesses,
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
      state.failures = 0;
      $('status').textContent = 'live, ' + new Date(fc.generated_ms).toISOString().substring(11, 19) + ' UTC';
      $('status').className = 'status';
      render();
    } catch (e) {
      state.failures++;
      $('status').textContent = 'no answer from quar (' + e.message + ')';
      $('status').className = 'status bad';
    }
  }

  async function start() {
    try {
      state.config = await getJSON('/api/config');
    } catch (e) {
      state.config = { tiles: null, track_timeout_s: 60, leaflet: false };
    }
    const el = $('map');
    state.view = window.L && state.config.leaflet !== false ? LeafletView(el, state.config.tiles) : PlainView(el);
    document.body.setAttribute('data-view', state.view.kind);
    $('d-close').addEventListener('click', () => select(null));
    await poll();
    setInterval(poll, 1000);
  }
  start();
})();
)JS";
}

} // namespace quar_http
