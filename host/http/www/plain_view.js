// The map drawn without Leaflet: an SVG of its own, equirectangular around
// a centre, with a grid and a scale bar.
import { EARTH, rad, distance, niceStep, metres, wedge, wedgeLength } from './geo.js';

const NS = 'http://www.w3.org/2000/svg';

// page: { opacity(ageMs), ringRadii(radar), select(id), selected(), mapClick([lat, lon]) }
export function PlainView(el, page) {
  const svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('class', 'plain');
  el.appendChild(svg);
  const scaleBox = document.createElement('div');
  scaleBox.className = 'scale-bar';
  el.appendChild(scaleBox);
  const layers = {};
  for (const name of ['grid', 'zones', 'rings', 'trails', 'radars', 'tracks']) {
    layers[name] = document.createElementNS(NS, 'g');
    svg.appendChild(layers[name]);
  }
  // Scale in pixels per metre.
  let centre = [0, 0], scale = 0.05, last = { radars: [], cameras: [], tracks: [], zones: [] };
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
  function drawGrid(w, h) {
    // Lines every step metres from the centre, and a scale bar.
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
    scaleBox.textContent = '';
    const bar = document.createElement('div');
    bar.style.width = Math.round(step * scale) + 'px';
    scaleBox.appendChild(bar);
    scaleBox.appendChild(document.createTextNode(metres(step)));
  }
  function drawDevices() {
    for (const r of last.radars) {
      const [x, y] = project(r.pos);
      const down = r.health === 'up' ? '' : ' down';
      for (const m of page.ringRadii(r)) node('circle', { cx: x, cy: y, r: m * scale, class: 'range-ring' + down }, layers.rings);
      node('rect', { x: x - 7, y: y - 7, width: 14, height: 14, class: 'radar-marker ' + r.health, 'data-device': r.id, 'data-health': r.health }, layers.radars);
      const label = node('text', { x: x + 10, y: y + 4, class: 'radar-label' }, layers.radars);
      label.textContent = r.id;
    }
    for (const c of last.cameras) {
      if (c.ptz) {
        const pts = wedge(c.pos, c.ptz.azimuth_deg, c.ptz.fov_deg, wedgeLength(c.ptz)).map(project);
        const d = 'M' + pts.map((p) => p[0].toFixed(1) + ',' + p[1].toFixed(1)).join('L') + 'Z';
        node('path', { d, class: 'camera-fov', 'data-device': c.id, 'data-azimuth': c.ptz.azimuth_deg.toFixed(1), 'data-fov': c.ptz.fov_deg.toFixed(1) }, layers.rings);
      }
      const [x, y] = project(c.pos);
      const points = [[x, y - 8], [x + 7, y + 6], [x - 7, y + 6]].map((p) => p.join(',')).join(' ');
      node('polygon', { points, class: 'camera-marker' + (c.health === 'up' ? '' : ' down'), 'data-device': c.id, 'data-health': c.health }, layers.radars);
      const label = node('text', { x: x + 10, y: y + 4, class: 'radar-label' }, layers.radars);
      label.textContent = c.id;
    }
  }
  function drawZones() {
    for (const z of last.zones) {
      const armed = z.armed === null ? 'none' : z.armed ? 'yes' : 'no';
      const d = z.polygons.map((poly) => poly.map((ring) => 'M' + ring.map(project).map((p) => p[0].toFixed(1) + ',' + p[1].toFixed(1)).join('L') + 'Z').join('')).join('');
      const cls = 'zone zone-' + z.kind + (z.armed === false ? ' disarmed' : '');
      const path = node('path', { d, class: cls, 'fill-rule': 'evenodd', 'data-zone': z.name, 'data-kind': z.kind, 'data-armed': armed }, layers.zones);
      const title = document.createElementNS(NS, 'title');
      title.textContent = z.name + ' (' + z.kind + (z.armed === null ? '' : z.armed ? ', armed' : ', disarmed') + ')';
      path.appendChild(title);
    }
  }
  function drawTracks() {
    for (const t of last.tracks) {
      const o = page.opacity(t.age);
      const stale = t.stale ? ' stale' : '';
      const pts = t.trail.map(project).map((p) => p[0].toFixed(1) + ',' + p[1].toFixed(1)).join(' ');
      node('polyline', { points: pts, class: 'track-trail' + stale, 'data-track': t.id, 'data-points': t.trail.length, 'data-stale': t.stale ? 'yes' : 'no', 'stroke-opacity': 0.6 * o }, layers.trails);
      const [x, y] = project(t.pos);
      const cls = 'track-marker' + stale + (t.alarmed ? ' alarmed' : '') + (t.id === page.selected() ? ' selected' : '');
      const c = node('circle', { cx: x, cy: y, r: 6, class: cls, 'data-track': t.id, 'data-number': t.number, 'data-stale': t.stale ? 'yes' : 'no', 'data-alarmed': t.alarmed ? 'yes' : 'no', opacity: o }, layers.tracks);
      c.addEventListener('click', () => page.select(t.id));
      const label = node('text', { x: x + 8, y: y - 6, class: 'track-label', opacity: o }, layers.tracks);
      label.textContent = String(t.number);
    }
  }
  function draw() {
    for (const name in layers) layers[name].textContent = '';
    const [w, h] = size();
    drawGrid(w, h);
    drawZones();
    drawDevices();
    drawTracks();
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
  // A click on the map: its place, for a camera waiting for one.
  svg.addEventListener('click', (e) => {
    if (!page.mapClick) return;
    const box = svg.getBoundingClientRect();
    page.mapClick(unproject(e.clientX - box.left, e.clientY - box.top));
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
    frame(radars, cameras, tracks, zones) { last = { radars, cameras, tracks, zones: zones || [] }; draw(); },
  };
}
