// The SRAM report page: a fixed page of style and script around the report's
// data, which goes into the page as one JSON object escaped for HTML.
#include "qel/report/html_report.hpp"

#include <fmt/format.h>

#include <string_view>

#include "program/json_writer.hpp"

namespace qel {
namespace {

using json_text::JsonWriter;

// Covers everything up to and including the opening of the JSON script element. The data follows
// directly, so PAGE_TAIL must begin by closing that element.
constexpr std::string_view PAGE_HEAD = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>SRAM report</title>
<style>
body { font: 13px sans-serif; margin: 16px; color: #222; }
h1 { font-size: 18px; } h2 { font-size: 15px; margin-top: 20px; }
table { border-collapse: collapse; }
th, td { padding: 2px 8px; border-bottom: 1px solid #ddd; text-align: right; }
th:first-child, td:first-child { text-align: left; }
rect.cell { cursor: pointer; stroke: #fff; stroke-width: 1; }
rect.cell.chosen { stroke: #000; stroke-width: 2; }
rect.alloc { stroke: #222; stroke-width: 0.5; }
.home { fill: #4e79a7; } .home_alias { fill: #f28e2b; fill-opacity: 0.7; } .exchange_staging { fill: #59a14f; }
.exchange-phase { fill: #f3f3f3; } .arena-line { stroke: #999; stroke-dasharray: 4 3; }
.legend span { display: inline-block; width: 12px; height: 12px; margin: 0 4px 0 12px; vertical-align: middle; }
</style>
</head>
<body>
<h1>SRAM report</h1>
<p id="about"></p>
<h2>Peak SRAM per tile</h2>
<p>Each square is a tile at its place on the board (64 physical tiles a row), darker for more bytes in use at its
busiest phase. Click a tile to see its SRAM map.</p>
<svg id="board"></svg>
<h2>Fragmentation by arena</h2>
<p>At each tile's busiest phase in the arena: fragmentation = 1 &minus; largest free block / free bytes.</p>
<table id="arenas"></table>
<h2 id="tile-title">Tile</h2>
<table id="tile-figures"></table>
<p class="legend"><span style="background:#4e79a7"></span>home
<span style="background:#f28e2b"></span>view inside another tensor (home_alias)
<span style="background:#59a14f"></span>landing buffer (exchange_staging)
&mdash; phases run left to right, addresses top to bottom; shaded columns are exchange phases.</p>
<svg id="tile-map"></svg>
<script type="application/json" id="report-data">)PAGE";

// The script parses the data element and draws the page. Each tile is read as [physical, peak
// bytes, four figures per arena, six numbers per box]. Squares are placed 64 physical tiles to a
// row. The tile shown is the one given as tile=N in the URL hash, or else the tile with the
// largest peak. Fragmentation counts as 0 when an arena has no free bytes.
constexpr std::string_view PAGE_TAIL = R"PAGE(</script>
<script>
"use strict";
const data = JSON.parse(document.getElementById("report-data").textContent);
const SVG = "http://www.w3.org/2000/svg";
const KINDS = ["home", "home_alias", "exchange_staging"];
const labels = new Map(data.labels);
const hex = (n) => "0x" + n.toString(16);
const percent = (x) => (100 * x).toFixed(1) + "%";
function node(parent, name, attributes, text) {
  const element = document.createElementNS(SVG, name);
  for (const key in attributes) element.setAttribute(key, attributes[key]);
  if (text !== undefined) element.textContent = text;
  parent.appendChild(element);
  return element;
}
function row(table, cells, header) {
  const tr = table.insertRow();
  for (const cell of cells) {
    const td = document.createElement(header ? "th" : "td");
    td.textContent = cell;
    tr.appendChild(td);
  }
}
// Figures of arena a on tile t: [peak bytes, peak phase or -1, free bytes, largest free block].
const figures = (t, a) => data.tiles[t][2].slice(4 * a, 4 * a + 4);
const fragmentation = (f) => (f[2] === 0 ? 0 : 1 - f[3] / f[2]);

document.getElementById("about").textContent = data.title + ": " + data.tiles.length + " tiles, " + data.phases +
  " phases, " + data.allocations + " allocations on the " + data.board + " board";

// The board heat map.
const CELL = 12;
const board = document.getElementById("board");
let rows = 1;
let peakest = 1;
for (const tile of data.tiles) {
  rows = Math.max(rows, Math.floor(tile[0] / 64) + 1);
  peakest = Math.max(peakest, tile[1]);
}
board.setAttribute("width", 64 * CELL);
board.setAttribute("height", rows * CELL);
const cells = data.tiles.map((tile, t) => {
  const shade = Math.round(95 - 70 * tile[1] / peakest);
  const cell = node(board, "rect", {class: "cell", x: (tile[0] % 64) * CELL, y: Math.floor(tile[0] / 64) * CELL,
    width: CELL, height: CELL, fill: "hsl(210, 70%, " + shade + "%)", "data-tile": t});
  node(cell, "title", {}, "tile " + t + " (physical " + tile[0] + "): peak " + tile[1] + " bytes");
  cell.addEventListener("click", () => { location.hash = "tile=" + t; });
  return cell;
});

// Each arena over the tiles that use it.
const arenas = document.getElementById("arenas");
row(arenas, ["arena", "range", "tiles using it", "largest peak", "worst fragmentation", "mean fragmentation"], true);
data.arenas.forEach((arena, a) => {
  let using = 0, largest = -1, worst = -1, sum = 0;
  data.tiles.forEach((tile, t) => {
    const f = figures(t, a);
    if (f[1] < 0) return;
    using += 1;
    sum += fragmentation(f);
    if (largest < 0 || f[0] > figures(largest, a)[0]) largest = t;
    if (worst < 0 || fragmentation(f) > fragmentation(figures(worst, a))) worst = t;
  });
  row(arenas, [arena[0], hex(arena[1]) + ".." + hex(arena[2]), using,
    largest < 0 ? "-" : figures(largest, a)[0] + " bytes (tile " + largest + ")",
    worst < 0 ? "-" : percent(fragmentation(figures(worst, a))) + " (tile " + worst + ")",
    using === 0 ? "-" : percent(sum / using)]);
});

// One tile's map, drawn when the tile is chosen.
function show(t) {
  const tile = data.tiles[t];
  cells.forEach((cell, i) => cell.classList.toggle("chosen", i === t));
  document.getElementById("tile-title").textContent = "Tile " + t + " (physical " + tile[0] + "): peak " + tile[1] +
    " bytes";
  const table = document.getElementById("tile-figures");
  table.replaceChildren();
  row(table, ["arena", "range", "peak bytes", "at phase", "free bytes", "largest free block", "fragmentation"], true);
  data.arenas.forEach((arena, a) => {
    const f = figures(t, a);
    row(table, [arena[0], hex(arena[1]) + ".." + hex(arena[2]), f[0], f[1] < 0 ? "-" : f[1], f[2], f[3],
      percent(fragmentation(f))]);
  });
  const map = document.getElementById("tile-map");
  map.replaceChildren();
  const boxes = tile[3];
  // The addresses the tile uses, or all arenas when it uses none.
  let low = Infinity, high = -Infinity;
  for (let i = 0; i < boxes.length; i += 6) { low = Math.min(low, boxes[i]); high = Math.max(high, boxes[i] + boxes[i + 1]); }
  if (boxes.length === 0) {
    for (const arena of data.arenas) { low = Math.min(low, arena[1]); high = Math.max(high, arena[2]); }
  }
  if (!(low < high)) { low = 0; high = 1; }
  const LEFT = 230, TOP = 10, WIDTH = 860, HEIGHT = 560;
  map.setAttribute("width", LEFT + WIDTH + 10);
  map.setAttribute("height", TOP + HEIGHT + 30);
  const phases = Math.max(data.phases, 1);
  const x = (p) => LEFT + WIDTH * p / phases;
  const y = (address) => TOP + HEIGHT * (address - low) / (high - low);
  for (let p = 0; p < data.phases; ++p) {
    if (data.kinds[p] === "e") {
      node(map, "rect", {class: "exchange-phase", x: x(p), y: TOP, width: x(p + 1) - x(p), height: HEIGHT});
    }
  }
  const step = Math.max(1, Math.ceil(phases / 20));
  for (let p = 0; p <= data.phases; p += step) {
    node(map, "text", {x: x(p), y: TOP + HEIGHT + 14, "text-anchor": "middle"}, p);
  }
  node(map, "text", {x: LEFT + WIDTH / 2, y: TOP + HEIGHT + 28, "text-anchor": "middle"}, "phase");
  node(map, "text", {x: LEFT - 6, y: TOP + 4, "text-anchor": "end"}, hex(low));
  node(map, "text", {x: LEFT - 6, y: TOP + HEIGHT, "text-anchor": "end"}, hex(high));
  for (const arena of data.arenas) {
    if (arena[1] <= low || arena[1] >= high) continue;
    node(map, "line", {class: "arena-line", x1: LEFT, x2: LEFT + WIDTH, y1: y(arena[1]), y2: y(arena[1])});
    node(map, "text", {x: LEFT - 6, y: y(arena[1]) + 4, "text-anchor": "end"}, hex(arena[1]) + " " + arena[0]);
  }
  for (let i = 0; i < boxes.length; i += 6) {
    const [address, bytes, kind, from, until, tensor] = boxes.slice(i, i + 6);
    const label = labels.get(tensor) ?? "tensor " + tensor;
    const box = node(map, "rect", {class: "alloc " + KINDS[kind], x: x(from), y: y(address),
      width: Math.max(x(until) - x(from), 1), height: Math.max(y(address + bytes) - y(address), 1)});
    node(box, "title", {}, label + " (" + KINDS[kind] + "): " + hex(address) + ".." + hex(address + bytes) + ", " +
      bytes + " bytes, phases " + from + ".." + until);
  }
}
function chosen() {
  const match = /tile=(\d+)/.exec(location.hash);
  if (match && Number(match[1]) < data.tiles.length) return Number(match[1]);
  let busiest = 0;
  data.tiles.forEach((tile, t) => { if (tile[1] > data.tiles[busiest][1]) busiest = t; });
  return busiest;
}
window.addEventListener("hashchange", () => show(chosen()));
if (data.tiles.length) show(chosen());
</script>
</body>
</html>
)PAGE";

// "qelc encoder sequence=512 hidden=1024 ...".
std::string producer_title(const ProgramProducer& producer) {
  // An empty tool name falls back to a generic title. Parameters follow as name=value pairs in
  // stored order.
  std::string title = producer.tool.empty() ? std::string("tile programs") : producer.tool;
  for (const auto& [name, value] : producer.parameters) {
    title += fmt::format(" {}={}", name, value);
  }
  return title;
}

// The codes are indexes into the page script's KINDS list, so changing them needs the same change
// there. The return after the switch covers a tag outside the listed cases.
std::uint64_t kind_code(AllocationKind::Tag tag) {
  switch (tag) {
    case AllocationKind::Tag::Home:
      return 0;
    case AllocationKind::Tag::HomeAlias:
      return 1;
    case AllocationKind::Tag::ExchangeStaging:
      return 2;
  }
  return 0;
}

// Writes the single object the page script parses. Its arrays are read by position, not by name,
// so this layout and the script must change together.
void write_data(JsonWriter& json, const SramReport& report, const ProgramFile& file) {
  json.raw("{\"title\":");
  json.string(producer_title(file.producer));
  json.raw(",\"board\":");
  json.string(file.board);
  json.raw(",\"phases\":");
  // `phases` comes from the report, while `kinds` below has one letter per file phase: e for an
  // exchange phase, c otherwise. The script looks up a phase's letter by its number to shade
  // exchange columns.
  json.number(report.phase_count);
  json.raw(",\"allocations\":");
  json.number(file.allocations.size());
  json.raw(",\"kinds\":\"");
  for (const ProgramPhase& phase : file.phases) {
    json.raw(phase.as_exchange() != nullptr ? "e" : "c");
  }
  json.raw("\",\n\"arenas\":[");
  for (std::size_t a = 0; a < report.arenas.size(); ++a) {
    // Each arena becomes a [name, base, limit] triple.
    json.raw(a == 0 ? "[" : ",[");
    json.string(report.arenas[a].name);
    json.raw(",");
    json.number(report.arenas[a].base);
    json.raw(",");
    json.number(report.arenas[a].limit);
    json.raw("]");
  }
  json.raw("],\n\"labels\":[");
  bool first = true;
  // Only tensors with a label are listed, as [id, label] pairs. The script shows "tensor N" for
  // any tensor missing from the list.
  for (const TensorInfo& info : file.tensors) {
    if (info.label.empty()) {
      continue;
    }
    json.raw(first ? "[" : ",[");
    first = false;
    json.number(info.tensor.value);
    json.raw(",");
    json.string(info.label);
    json.raw("]");
  }
  json.raw("],\n\"tiles\":[");
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    const TileSramMap& map = report.tiles[t];
    json.raw(t == 0 ? "\n[" : ",\n[");
    // A report tile beyond the file's tile list is written with its own index in place of a
    // physical number.
    json.number(t < file.tiles.size() ? file.tiles[t].physical : t);
    json.raw(",");
    json.number(map.peak_bytes);
    json.raw(",[");
    for (std::size_t a = 0; a < map.arenas.size(); ++a) {
      const ArenaFigures& figures = map.arenas[a];
      json.raw(a == 0 ? "" : ",");
      json.number(figures.peak_bytes);
      // A missing peak phase is written as -1. The script takes this to mean the arena is unused
      // on the tile and leaves it out of the arena table's counts.
      if (figures.peak_phase) {
        json.raw(",");
        json.number(*figures.peak_phase);
      } else {
        json.raw(",-1");
      }
      json.raw(",");
      json.number(figures.free_bytes);
      json.raw(",");
      json.number(figures.largest_free_block);
    }
    json.raw("],[");
    bool first_number = true;
    // Every box goes into one flat list with no inner brackets, which the script walks six numbers
    // at a time.
    for (const SramBox& box : map.boxes) {
      // Six numbers a box, in the order the page's script reads them.
      for (const std::uint64_t number :
           {std::uint64_t{box.address}, std::uint64_t{box.bytes}, kind_code(box.kind.tag), std::uint64_t{box.live_from},
            std::uint64_t{box.live_until}, std::uint64_t{box.tensor.value}}) {
        // The separator comes before each number, so no comma is written after the last number of
        // the last box.
        json.raw(first_number ? "" : ",");
        first_number = false;
        json.number(number);
      }
    }
    json.raw("]]");
  }
  json.raw("\n]}");
}

}  // namespace

void write_sram_html(std::ostream& out, const SramReport& report, const ProgramFile& file) {
  // Head, data and tail go through one writer, made for HTML embedding, in that order. The data
  // must sit between the two halves as the content of the report-data element.
  JsonWriter json(out, json_text::Embedding::Html);
  json.raw(PAGE_HEAD);
  write_data(json, report, file);
  json.raw(PAGE_TAIL);
  json.flush();
}

}  // namespace qel
