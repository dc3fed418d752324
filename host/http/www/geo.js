// Distances, grid steps and the texts of numbers and times.
export const EARTH = 6378137;

export function rad(d) { return d * Math.PI / 180; }

// Great-circle distance in metres between [lat, lon] points.
export function distance(a, b) {
  const dphi = rad(b[0] - a[0]), dl = rad(b[1] - a[1]);
  const h = Math.sin(dphi / 2) ** 2 + Math.cos(rad(a[0])) * Math.cos(rad(b[0])) * Math.sin(dl / 2) ** 2;
  return 2 * EARTH * Math.atan2(Math.sqrt(h), Math.sqrt(1 - h));
}

// A step of 1, 2 or 5 times a power of ten near the given size.
export function niceStep(size) {
  if (!(size > 0)) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(size)));
  const f = size / p;
  return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * p;
}

export function metres(m) { return m >= 1000 ? (m / 1000) + ' km' : Math.round(m) + ' m'; }
export function fmtTime(ms) { return ms ? new Date(ms).toISOString().replace('T', ' ').replace('Z', ' UTC') : '-'; }
export function fmtClock(ms) { return ms ? new Date(ms).toISOString().substring(11, 19) + ' UTC' : '-'; }
export function fmtNum(v, digits) { return typeof v === 'number' ? v.toFixed(digits) : '-'; }

// Names and numbers come from the configuration and the radars: always
// as text, never as markup (a Leaflet tooltip takes a string as HTML).
export function textOf(v) {
  const span = document.createElement('span');
  span.textContent = String(v);
  return span;
}

// A pointing camera's field of view on the map: the wedge from its place
// along azimuth (degrees from north), fov degrees wide, length metres
// long, as [lat, lon] points (local flat earth: a wedge spans metres to
// a few kilometres).
export function wedge(pos, azimuth, fov, length) {
  const points = [pos];
  const steps = 12;
  for (let i = 0; i <= steps; i++) {
    const b = rad(azimuth - fov / 2 + fov * i / steps);
    const dLat = length * Math.cos(b) / EARTH * 180 / Math.PI;
    const dLon = length * Math.sin(b) / (EARTH * Math.cos(rad(pos[0]))) * 180 / Math.PI;
    points.push([pos[0] + dLat, pos[1] + dLon]);
  }
  return points;
}

// How far a camera's wedge reaches: past its target, within sight.
export function wedgeLength(ptz) {
  return Math.min(3000, Math.max(80, (ptz.ground_m || 0) * 1.25));
}
