// The pointing cameras' controls: point a camera at the selected track,
// at a point clicked on the map, or release it to the alarms. Each order
// is a POST from this page's own origin with the session cookie; the
// controls show only where quar takes writes.

const $ = (id) => document.getElementById(id);
// The camera waiting for a point on the map, or null.
let pending = null;
let afterOrder = () => {};

// done() runs after each order (the page asks for the devices again).
export function onOrder(done) {
  afterOrder = done;
}

async function order(camera, verb, body) {
  const status = $('ptz-status');
  try {
    const r = await fetch('/api/cameras/' + encodeURIComponent(camera) + '/' + verb, {
      method: 'POST', credentials: 'same-origin', cache: 'no-store',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    status.textContent = r.ok ? camera + ': ' + verb + ' taken' : camera + ': not taken: ' + (await r.text()).trim();
  } catch (e) {
    status.textContent = camera + ': not taken: ' + e.message;
  }
  afterOrder();
}

function button(text, className, camera, act) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = className;
  b.setAttribute('data-camera', camera);
  b.textContent = text;
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    act();
  });
  return b;
}

// For the track's details: a button per pointing camera to follow it.
export function followButtons(el, cameras, track) {
  el.textContent = '';
  for (const c of cameras)
    el.appendChild(button('Point ' + c.id + ' at this track', 'ptz-follow', c.id, () => order(c.id, 'follow', { track: track.id })));
}

// For a pointing camera's line: go to a clicked point, release.
export function cameraButtons(d) {
  const span = document.createElement('span');
  span.className = 'ptz-controls';
  span.append(
    button(pending === d.id ? 'Click the map\u2026' : 'Go to a clicked point', 'ptz-goto', d.id, () => {
      pending = d.id;
      $('ptz-status').textContent = d.id + ': click the point on the map';
    }),
    button('Release', 'ptz-release', d.id, () => order(d.id, 'release', {})));
  return span;
}

// A click on the map at pos ([latitude, longitude]); true when it was
// taken as a camera's point.
export function mapClick(pos) {
  if (!pending) return false;
  const camera = pending;
  pending = null;
  order(camera, 'goto', { lat: pos[0], lon: pos[1] });
  return true;
}
