// The map drawn with Leaflet (a global L, from the Debian package).
/* global L */
import { niceStep, textOf, wedge, wedgeLength } from './geo.js';
import { COLOURS } from './health.js';

const STALE = '#8a949c';

// page: { opacity(ageMs), ringRadii(radar), select(id), mapClick([lat, lon]) }
export function LeafletView(el, tiles, page) {
  const map = L.map(el, { zoomControl: true, attributionControl: !!tiles, preferCanvas: false, zoomSnap: 0.25 });
  map.setView([0, 0], 2);
  if (tiles) L.tileLayer(tiles, { maxZoom: 20 }).addTo(map);
  L.control.scale({ metric: true, imperial: false }).addTo(map);
  const gridLayer = L.layerGroup().addTo(map);
  const zoneLayer = L.layerGroup().addTo(map);
  let zonesKey = '';
  const radarLayer = L.layerGroup().addTo(map);
  const trailLayer = L.layerGroup().addTo(map);
  const trackLayer = L.layerGroup().addTo(map);
  const radars = new Map(), cameras = new Map(), tracks = new Map(), fovs = new Map();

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
  // A click on the map: its place, for a camera waiting for one.
  map.on('click', (e) => { if (page.mapClick) page.mapClick([e.latlng.lat, e.latlng.lng]); });

  // Leaflet keeps the class it was made with: the state goes on the element.
  function mark(layer, attrs) {
    const e = layer.getElement && layer.getElement();
    if (!e) return;
    for (const k in attrs) e.setAttribute(k, attrs[k]);
  }

  const ZONE_COLOURS = { alarm: '#c62828', exclusion: '#6d6d6d', watch: '#1565c0' };

  return {
    kind: 'leaflet',
    // The zones, drawn again only when they or their armed state changed.
    zones(list) {
      const key = JSON.stringify(list.map((z) => [z.name, z.kind, z.armed, z.polygons.length]));
      if (key === zonesKey) return;
      zonesKey = key;
      zoneLayer.clearLayers();
      for (const z of list) {
        const disarmed = z.armed === false;
        const layer = L.polygon(z.polygons, {
          color: ZONE_COLOURS[z.kind] || '#444', weight: 2, fillOpacity: disarmed ? 0.03 : 0.12,
          dashArray: disarmed ? '6 6' : null, interactive: false,
          className: 'zone zone-' + z.kind + (disarmed ? ' disarmed' : ''),
        }).addTo(zoneLayer);
        mark(layer, { 'data-zone': z.name, 'data-kind': z.kind, 'data-armed': z.armed === null ? 'none' : z.armed ? 'yes' : 'no' });
      }
    },
    fit(points) {
      if (!points.length) return;
      map.fitBounds(L.latLngBounds(points).pad(0.05), { maxZoom: 16 });
      drawGrid();
    },
    radar(r) {
      let v = radars.get(r.id);
      if (!v) {
        v = { marker: L.circleMarker(r.pos, { radius: 8, color: '#fff', weight: 2, fillOpacity: 1, className: 'radar-marker' }), rings: [] };
        v.marker.bindTooltip(textOf(r.id), { permanent: true, direction: 'right', className: 'radar-label' });
        v.marker.addTo(radarLayer);
        radars.set(r.id, v);
      }
      const colour = COLOURS[r.health];
      v.marker.setLatLng(r.pos);
      v.marker.setStyle({ fillColor: colour });
      mark(v.marker, { 'data-device': r.id, 'data-health': r.health });
      const radii = page.ringRadii(r);
      const key = radii.join(',') + '@' + r.pos.join(',') + '@' + r.health;
      if (v.key !== key) {
        v.rings.forEach((c) => radarLayer.removeLayer(c));
        v.rings = radii.map((m) => L.circle(r.pos, {
          radius: m, color: r.health === 'up' ? COLOURS.up : colour, weight: r.health === 'up' ? 1 : 2,
          dashArray: '4 4', fill: false, interactive: false, className: 'range-ring',
        }).addTo(radarLayer));
        v.key = key;
      }
    },
    camera(c) {
      let v = cameras.get(c.id);
      if (!v) {
        v = L.circleMarker(c.pos, { radius: 6, color: '#fff', weight: 2, fillOpacity: 1, className: 'camera-marker' });
        v.bindTooltip(textOf(c.id), { permanent: true, direction: 'left', className: 'radar-label' });
        v.addTo(radarLayer);
        cameras.set(c.id, v);
      }
      v.setLatLng(c.pos);
      v.setStyle({ fillColor: c.health === 'up' ? '#6a1b9a' : COLOURS[c.health] });
      mark(v, { 'data-device': c.id, 'data-health': c.health });
      // Its field of view, turned to where it looks.
      let fov = fovs.get(c.id);
      if (c.ptz) {
        const pts = wedge(c.pos, c.ptz.azimuth_deg, c.ptz.fov_deg, wedgeLength(c.ptz));
        if (!fov) {
          fov = L.polygon(pts, { color: '#6a1b9a', weight: 1, fillOpacity: 0.15, interactive: false, className: 'camera-fov' }).addTo(radarLayer);
          fovs.set(c.id, fov);
        } else {
          fov.setLatLngs(pts);
        }
        mark(fov, { 'data-device': c.id, 'data-azimuth': c.ptz.azimuth_deg.toFixed(1), 'data-fov': c.ptz.fov_deg.toFixed(1) });
      } else if (fov) {
        radarLayer.removeLayer(fov);
        fovs.delete(c.id);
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
        v.marker.on('click', () => page.select(t.id));
        v.trail.addTo(trailLayer);
        v.marker.addTo(trackLayer);
        tracks.set(t.id, v);
      }
      const o = page.opacity(t.age);
      v.marker.setLatLng(t.pos);
      v.marker.setStyle({ fillColor: selected ? '#e65100' : t.alarmed ? '#b00020' : t.stale ? STALE : '#1565c0', fillOpacity: o, opacity: o });
      if (v.number !== t.number) { v.marker.setTooltipContent(textOf(t.number)); v.number = t.number; }
      v.trail.setLatLngs(t.trail);
      v.trail.setStyle({ opacity: 0.7 * o, color: t.stale ? STALE : '#0b3d91', dashArray: t.stale ? '3 4' : null });
      const stale = t.stale ? 'yes' : 'no';
      mark(v.trail, { 'data-track': t.id, 'data-points': String(t.trail.length), 'data-stale': stale });
      mark(v.marker, { 'data-track': t.id, 'data-number': String(t.number), 'data-stale': stale, 'data-alarmed': t.alarmed ? 'yes' : 'no' });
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
