#!/usr/bin/env python3
"""A zones file for the benchmarks: COUNT alarm zones, each a regular
polygon of VERTICES vertices, on a grid over a box, every grid cell inside
its cell's polygon (neighbours overlap), so that every position in the box
lies inside at least one zone. The box is the positions of an audit file
(--events FILE: its GEO-lat and GEO-lng; each distinct position is then
checked to lie inside its cell's polygon) or given (--box).

  flood_zones.py (--events FILE | --box SOUTH,WEST,NORTH,EAST) [--count N] [--vertices V] OUT
"""
import argparse
import json
import math
import re
import sys

POSITION = re.compile(rb'"GEO-lat":\{"value":"?(-?[0-9.]+)"?\}.*?"GEO-lng":\{"value":"?(-?[0-9.]+)"?\}')


def positions_of(path):
    seen = set()
    with open(path, "rb") as f:
        for line in f:
            m = POSITION.search(line)
            if m:
                seen.add((float(m.group(1)), float(m.group(2))))
    return seen


def grid_shape(count, width, height):
    """cols x rows == count, the cells as near square as the factors allow."""
    best = None
    for cols in range(1, count + 1):
        if count % cols:
            continue
        rows = count // cols
        badness = abs(math.log((width / cols) / (height / rows)))
        if best is None or badness < best[0]:
            best = (badness, cols, rows)
    return best[1], best[2]


def inside(lon, lat, ring):
    """Ray casting: strictly inside the closed ring (an edge counts as outside)."""
    hit = False
    for (x1, y1), (x2, y2) in zip(ring, ring[1:]):
        if (y1 > lat) != (y2 > lat):
            x = x1 + (lat - y1) * (x2 - x1) / (y2 - y1)
            if lon < x:
                hit = not hit
    return hit


def main():
    p = argparse.ArgumentParser()
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--events")
    g.add_argument("--box")
    p.add_argument("--count", type=int, default=1000)
    p.add_argument("--vertices", type=int, default=50)
    p.add_argument("out")
    a = p.parse_args()

    positions = None
    if a.events:
        positions = positions_of(a.events)
        if not positions:
            sys.exit("flood_zones: no positions in " + a.events)
        south = min(lat for lat, _ in positions)
        north = max(lat for lat, _ in positions)
        west = min(lon for _, lon in positions)
        east = max(lon for _, lon in positions)
    else:
        south, west, north, east = (float(v) for v in a.box.split(","))
    # A margin, so that no position lies on the box's edge.
    pad_lat = max((north - south) * 1e-3, 1e-5)
    pad_lon = max((east - west) * 1e-3, 1e-5)
    south, north, west, east = south - pad_lat, north + pad_lat, west - pad_lon, east + pad_lon

    cols, rows = grid_shape(a.count, east - west, north - south)
    w, h = (east - west) / cols, (north - south) / rows
    # The polygon's inner circle holds the cell's corners.
    radius = math.hypot(w, h) / 2 / math.cos(math.pi / a.vertices) * 1.001
    rings = []
    features = []
    for r in range(rows):
        for c in range(cols):
            cx, cy = west + (c + 0.5) * w, south + (r + 0.5) * h
            ring = [[cx + radius * math.cos(2 * math.pi * k / a.vertices),
                     cy + radius * math.sin(2 * math.pi * k / a.vertices)] for k in range(a.vertices)]
            ring.append(ring[0])
            rings.append(ring)
            features.append({"type": "Feature",
                             "properties": {"name": "z%04d" % len(features), "kind": "alarm", "severity": "medium"},
                             "geometry": {"type": "Polygon", "coordinates": [ring]}})
    with open(a.out, "w") as f:
        json.dump({"type": "FeatureCollection", "features": features}, f)

    checked = ""
    if positions is not None:
        for lat, lon in positions:
            c = min(cols - 1, int((lon - west) / w))
            r = min(rows - 1, int((lat - south) / h))
            if not inside(lon, lat, rings[r * cols + c]):
                sys.exit("flood_zones: position %.6f,%.6f is in no zone" % (lat, lon))
        checked = "; each of the %d distinct positions inside one" % len(positions)
    print("%d zones of %d vertices (%d x %d) over %.6f,%.6f .. %.6f,%.6f%s" %
          (len(features), a.vertices, cols, rows, south, west, north, east, checked))


if __name__ == "__main__":
    main()
