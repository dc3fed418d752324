// A million positions over more than a hundred zones of every shape:
// which zones cover each, against PostGIS's ST_Covers on the same
// geometries, with exact arithmetic settling each disagreement.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pg_server.h"
#include "temp_dir.h"
#include "zones/zone_geometry.h"
#include "zone_shapes.h"
#include "zones/zone_index.h"

namespace {

using quar_zones::Polygon;
using quar_zones::Position;
using quar_zones::Ring;
using quar_zones::Zone;
using quar_zones::ZoneIndex;

using zonetest::rectangle;
using zonetest::zone_of;

// A star-shaped ring: vertices at increasing angles around a centre, so it
// never crosses itself.
Ring star(std::mt19937 &rng, double cx, double cy, double r, int n)
{
  std::uniform_real_distribution<double> radius(0.3 * r, r);
  Ring ring;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n;
    const double rr = radius(rng);
    ring.push_back({cx + rr * std::cos(a), cy + rr * std::sin(a)});
  }
  ring.push_back(ring.front());
  return ring;
}

std::string wkt_ring(const Ring &ring)
{
  std::string out = "(";
  char buf[64];
  for (size_t i = 0; i < ring.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%.17g %.17g", i ? "," : "", ring[i].lon, ring[i].lat);
    out += buf;
  }
  return out + ")";
}

std::string wkt(const Zone &z)
{
  std::string out = "MULTIPOLYGON(";
  for (size_t p = 0; p < z.polygons.size(); ++p) {
    out += p ? ",(" : "(";
    for (size_t r = 0; r < z.polygons[p].size(); ++r)
      out += (r ? "," : "") + wkt_ring(z.polygons[p][r]);
    out += ")";
  }
  return out + ")";
}

// More than a hundred zones of every shape: rectangles with holes (exact
// edges), stars of up to 50 vertices with star holes, multipolygons, zones
// against the antimeridian and at the poles.
std::vector<Zone> oracle_zones(std::mt19937 &rng)
{
  std::uniform_real_distribution<double> lon(-170, 170), lat(-80, 80), size(0.01, 2);
  std::uniform_int_distribution<int> vertices(5, 50);
  std::vector<Zone> zones;
  for (int i = 0; i < 30; ++i) {
    const double x = lon(rng), y = lat(rng), w = size(rng), h = size(rng);
    zones.push_back(zone_of({{rectangle(x, y, x + w, y + h), rectangle(x + w / 4, y + h / 4, x + w / 2, y + h / 2)}}));
  }
  for (int i = 0; i < 40; ++i) {
    const double x = lon(rng), y = lat(rng), r = size(rng);
    Polygon p = {star(rng, x, y, r, vertices(rng))};
    if (i % 2 == 0)
      p.push_back(star(rng, x, y, 0.25 * r, vertices(rng)));  // inside the shell's smallest radius
    zones.push_back(zone_of({p}));
  }
  for (int i = 0; i < 20; ++i) {
    const double x = lon(rng), y = lat(rng), r = size(rng);
    zones.push_back(zone_of({{star(rng, x, y, r, vertices(rng))}, {star(rng, x + 3 * r + 1, y, r, vertices(rng))}}));
  }
  // At the antimeridian and the poles, with overlaps among them.
  for (int i = 0; i < 10; ++i) {
    const double y = lat(rng), h = size(rng), w = size(rng);
    zones.push_back(zone_of({{rectangle(180 - w, y, 180, y + h)}, {rectangle(-180, y, -180 + w, y + h)}}));
    zones.push_back(zone_of({{{{180, y}, {180 - w, y + h / 2}, {180, y + h}, {180, y}}}}));
  }
  for (int i = 0; i < 6; ++i) {
    const double x = lon(rng), w = size(rng) * 5;
    zones.push_back(zone_of({{rectangle(x, 90 - w, x + w, 90)}}));
    zones.push_back(zone_of({{rectangle(x, -90, x + w, -90 + w)}}));
    zones.push_back(zone_of({{{{x, 90 - w}, {x + w, 90}, {x - w, 90}, {x, 90 - w}}}}));
  }
  return zones;
}

// A million positions: every vertex, points exactly on axis-parallel
// edges, points along every edge, points in holes, and the rest at random
// in the zones' boxes (and at the edges of the world). Those made on an
// edge, which rounding may have put a hair to either side, are listed in
// near_edge with their zone.
std::vector<Position> oracle_positions(std::mt19937 &rng, const std::vector<Zone> &zones, size_t count,
                                       std::vector<std::pair<size_t, size_t>> &near_edge)
{
  std::vector<Position> out;
  std::uniform_real_distribution<double> unit(0, 1);
  for (size_t zi = 0; zi < zones.size(); ++zi)
    for (const Polygon &p : zones[zi].polygons)
      for (const Ring &r : p)
        for (size_t i = 0; i + 1 < r.size(); ++i) {
          const Position a = r[i], b = r[i + 1];
          const double t = unit(rng);
          out.push_back(a);
          for (Position on : {Position{(a.lon + b.lon) / 2, (a.lat + b.lat) / 2},
                              Position{a.lon + t * (b.lon - a.lon), a.lat + t * (b.lat - a.lat)}}) {
            near_edge.emplace_back(out.size(), zi);
            out.push_back(on);
          }
          if (a.lat == b.lat)
            out.push_back({a.lon + t * (b.lon - a.lon), a.lat});  // exactly on it
          if (a.lon == b.lon)
            out.push_back({a.lon, a.lat + t * (b.lat - a.lat)});
        }
  for (double lat : {-90.0, 90.0})
    for (int i = 0; i <= 3600; ++i)
      out.push_back({-180 + i * 0.1, lat});
  for (double lon : {-180.0, 180.0})
    for (int i = 0; i <= 1800; ++i)
      out.push_back({lon, -90 + i * 0.1});
  std::uniform_int_distribution<size_t> pick(0, zones.size() - 1);
  while (out.size() < count) {
    const Zone &z = zones[pick(rng)];
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (const Polygon &p : z.polygons)
      for (const Position &q : p[0]) {
        x0 = std::min(x0, q.lon), y0 = std::min(y0, q.lat), x1 = std::max(x1, q.lon), y1 = std::max(y1, q.lat);
      }
    const double mx = (x1 - x0) * 0.1, my = (y1 - y0) * 0.1;
    out.push_back({std::clamp(x0 - mx + unit(rng) * (x1 - x0 + 2 * mx), -180.0, 180.0),
                   std::clamp(y0 - my + unit(rng) * (y1 - y0 + 2 * my), -90.0, 90.0)});
  }
  return out;
}

// The exact answers (rational arithmetic, tests/zones/exact_covers.py) to
// whether zone covers position, for each (position, zone) asked.
std::vector<int> exact_answers(const quartest::TempDir &dir, const std::vector<Zone> &zones,
                               const std::vector<Position> &points,
                               const std::vector<std::pair<size_t, size_t>> &questions)
{
  {
    std::ofstream z(dir.file("exact-zones.tsv")), q(dir.file("questions.tsv"));
    for (size_t i = 0; i < zones.size(); ++i)
      z << i << '\t' << wkt(zones[i]) << '\n';
    char buf[128];
    for (const auto &[p, zone] : questions) {
      std::snprintf(buf, sizeof buf, "%zu\t%.17g\t%.17g\t%zu\n", p, points[p].lon, points[p].lat, zone);
      q << buf;
    }
  }
  const std::string command = "python3 " QUAR_SOURCE_DIR "/tests/zones/exact_covers.py " + dir.file("exact-zones.tsv") +
                              " " + dir.file("questions.tsv") + " > " + dir.file("answers.tsv");
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<int> out;
  std::ifstream in(dir.file("answers.tsv"));
  size_t p, zone;
  int answer;
  while (in >> p >> zone >> answer)
    out.push_back(answer);
  EXPECT_EQ(out.size(), questions.size());
  return out;
}

// PostGIS decides a position within rounding of an edge with plain
// floating-point arithmetic and may take the wrong side; quar's answers go
// through GEOS's robust predicates. So every position is compared with
// PostGIS, and each disagreement, as every position made on an edge, is
// settled by exact arithmetic, where quar must be right every time.
TEST(ZoneIndexOracle, AMillionPositionsAgreeWithPostgisCovers)
{
  if (!quartest::PgServer::available())
    GTEST_SKIP() << "PostgreSQL 15 is not installed (scripts/deps.sh)";
  std::mt19937 rng(20270102);
  const std::vector<Zone> zones = oracle_zones(rng);
  ASSERT_GE(zones.size(), 100u);
  for (size_t i = 0; i < zones.size(); ++i)
    ASSERT_EQ(quar_zones::area_problem(zones[i].polygons), "") << "zone " << i << ": " << wkt(zones[i]);
  const size_t count = 1000000;
  std::vector<std::pair<size_t, size_t>> near_edge;
  const std::vector<Position> points = oracle_positions(rng, zones, count, near_edge);
  ASSERT_GE(points.size(), count);

  // Ours.
  ZoneIndex index(zones);
  std::vector<std::pair<size_t, size_t>> ours;
  std::vector<size_t> hit;
  for (size_t i = 0; i < points.size(); ++i) {
    index.covering(points[i].lon, points[i].lat, hit);
    for (size_t z : hit)
      ours.emplace_back(i, z);
  }

  // PostGIS's, on the same coordinates written to 17 digits.
  quartest::TempDir dir("zones-oracle");
  quartest::PgServer pg;
  std::string error;
  ASSERT_TRUE(pg.start(error)) << error;
  ASSERT_TRUE(pg.create_database("oracle", true));
  {
    std::ofstream z(dir.file("zones.tsv")), p(dir.file("points.tsv"));
    for (size_t i = 0; i < zones.size(); ++i)
      z << i << '\t' << wkt(zones[i]) << '\n';
    char buf[96];
    for (size_t i = 0; i < points.size(); ++i) {
      std::snprintf(buf, sizeof buf, "%zu\t%.17g\t%.17g\n", i, points[i].lon, points[i].lat);
      p << buf;
    }
  }
  bool ok = false;
  const std::string out = pg.sql("oracle",
                                 "CREATE TABLE zones (id int, g geometry);\n"
                                 "CREATE TABLE points (id int, x float8, y float8);\n"
                                 "\\copy zones FROM '" + dir.file("zones.tsv") + "'\n"
                                 "\\copy points FROM '" + dir.file("points.tsv") + "'\n"
                                 "CREATE INDEX ON zones USING gist (g);\n"
                                 "ANALYZE zones;\n"
                                 "SELECT p.id, z.id FROM points p JOIN zones z ON ST_Covers(z.g, ST_MakePoint(p.x, p.y))"
                                 " ORDER BY 1, 2;\n",
                                 &ok);
  ASSERT_TRUE(ok) << out.substr(0, 2000);
  std::vector<std::pair<size_t, size_t>> theirs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t bar = line.find('|');
    ASSERT_NE(bar, std::string::npos) << line;
    theirs.emplace_back(std::stoul(line.substr(0, bar)), std::stoul(line.substr(bar + 1)));
  }
  ASSERT_GT(theirs.size(), points.size() / 4);  // most positions lie in some zone

  // The disagreements, and what exact arithmetic says of them and of every
  // position made on an edge.
  std::vector<std::pair<size_t, size_t>> differences, questions = near_edge;
  std::set_symmetric_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                                std::back_inserter(differences));
  questions.insert(questions.end(), differences.begin(), differences.end());
  const std::vector<int> exact = exact_answers(dir, zones, points, questions);
  ASSERT_EQ(exact.size(), questions.size());
  std::string wrong;
  size_t quar_wrong = 0, postgis_wrong = 0;
  for (size_t i = 0; i < questions.size(); ++i) {
    const auto &q = questions[i];
    const bool quar_says = std::binary_search(ours.begin(), ours.end(), q);
    const bool postgis_says = std::binary_search(theirs.begin(), theirs.end(), q);
    if (i >= near_edge.size() && postgis_says != (exact[i] == 1))
      ++postgis_wrong;
    if (quar_says != (exact[i] == 1) && quar_wrong++ < 10) {
      char buf[200];
      std::snprintf(buf, sizeof buf, "position %zu [%.17g, %.17g], zone %zu: quar %d, exact %d, PostGIS %d\n", q.first,
                    points[q.first].lon, points[q.first].lat, q.second, quar_says, exact[i], postgis_says);
      wrong += buf;
    }
  }
  EXPECT_EQ(quar_wrong, 0u) << wrong;
  // Every disagreement is PostGIS's rounding, and they are rare.
  EXPECT_EQ(postgis_wrong, differences.size());
  EXPECT_LT(differences.size(), points.size() / 10000);
  std::printf("%zu positions, %zu zones, %zu covered pairs; %zu disagreements with PostGIS, each PostGIS's rounding by "
              "exact arithmetic; %zu positions on edges decided exactly\n",
              points.size(), zones.size(), ours.size(), differences.size(), near_edge.size());
}

} // namespace
