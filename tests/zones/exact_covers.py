#!/usr/bin/env python3
"""Exact point-in-area decisions in rational arithmetic, for positions that
lie within rounding of an edge, where floating-point predicates may err.

  exact_covers.py ZONES.tsv QUESTIONS.tsv

ZONES.tsv: "id<TAB>MULTIPOLYGON(...)" (coordinates as 17-digit decimals).
QUESTIONS.tsv: "position<TAB>lon<TAB>lat<TAB>zone" per line.
Writes "position<TAB>zone<TAB>1" when the zone covers the position (inside,
on an edge or a vertex), else "...<TAB>0".
"""
import re
import sys
from fractions import Fraction


def rings_of(wkt):
    return [[tuple(Fraction(float(v)) for v in point.split()) for point in ring.split(",")]
            for ring in re.findall(r"\(([^()]+)\)", wkt)]


def covers(rings, x, y):
    inside = False
    for ring in rings:
        for (ax, ay), (bx, by) in zip(ring, ring[1:]):
            if (bx - ax) * (y - ay) == (x - ax) * (by - ay) and min(ax, bx) <= x <= max(ax, bx) \
                    and min(ay, by) <= y <= max(ay, by):
                return True
            if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
                inside = not inside
    return inside


def main():
    zones = {}
    with open(sys.argv[1]) as f:
        for line in f:
            zone, wkt = line.rstrip("\n").split("\t")
            zones[zone] = rings_of(wkt)
    with open(sys.argv[2]) as f:
        for line in f:
            position, lon, lat, zone = line.split()
            answer = covers(zones[zone], Fraction(float(lon)), Fraction(float(lat)))
            print(f"{position}\t{zone}\t{int(answer)}")


main()
