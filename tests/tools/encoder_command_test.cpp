/*
 * Tests the qelc encoder command end to end. It checks the default report line by line, that flags
 * reach both the compiler and the CPU reference, each refusal's message and exit status, and the
 * help text. The emit test rebuilds the same lowering through the library, using encoder_graph,
 * compile, lower_tile_programs and lower_exchanges on the m731 topology. It compares that lowering
 * field by field with the emitted JSON, then reads the file back with read_program_file.
 * Determinism is checked by running a command twice and comparing its stdout or emitted bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "qel/compile.hpp"
#include "qel/encoder.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/lowering/exchange.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/program/program_file.hpp"
#include "run_qelc.hpp"

namespace qelc {
namespace {

using testing::run_qelc;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(EncoderCommand, SummarisesTheDefaultLayer) {
  // Without --log-level nothing may appear on stderr.
  const auto run = run_qelc({"encoder"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;
  // The counts agree with one another: 360 + 0 + 28 = 388 allocations, and 2 + 15 = 17 phases and
  // steps per tile. 64 tiles × 2 exchange phases give 128 exchange steps, and 64 × 15 = 960
  // compute slots split into 160 launches and 800 idle. 12 sends of 1 KiB, or 256 words each, give
  // 3072 words. The reference line ends without a newline because the sum's digits follow.
  const char* lines[] = {
      "encoder layer: sequence 32, hidden 64, feed-forward 256 on 64 tiles\n",
      "graph: 22 tensors, 15 operations; attention compiles as one head without score scaling\n",
      "layouts: 22\n",
      "phases: 17 (2 exchange, 15 compute)\n",
      "allocations: 388 (360 home, 0 alias, 28 landing buffers)\n",
      // Absolute addresses: 28 landing buffers of 1 KiB, then the shards and
      // the weights from the bottom of the first data arena.
      "peak SRAM in the exchange window 0x50000..0x58000: 0x50400 on tile 4, median 0x50400 over 28 tiles\n",
      "peak SRAM in the data arena 0x58000..0x80000: 0x5a400 on tile 0, median 0x58800 over 64 tiles\n",
      "peak SRAM in the data arena 0x88000..0xe0000: unused\n",
      "allocations valid: no live blocks share bytes\n",
      "lowered for the m731 board\n",
      "exchange phases lowered: 2, epochs: 2\n",
      // 28 transfers of 1 KiB shards, 12 distinct (source, tensor) sends.
      "exchange groups: 12, slots: 2\n",
      "exchange payload: 3072 words\n",
      // Lock-step: one step per phase; 64 tiles x 15 compute phases hold 160 launches.
      "tile programs: 64 tiles, 17 steps per tile\n",
      "tile steps: 128 exchange, 160 compute, 800 idle compute\n",
      "reference: 4 attention heads of 16 columns, scores scaled by 1/sqrt(16); 2048 outputs, sum ",
  };
  for (const char* line : lines) {
    EXPECT_TRUE(contains(run.out, line)) << "missing: " << line << "in:\n" << run.out;
  }
  // A second run is compared whole, so any nondeterminism anywhere in the report fails the test.
  EXPECT_EQ(run_qelc({"encoder"}).out, run.out) << "the report is deterministic";
}

TEST(EncoderCommand, FlagsReachTheCompilerAndTheReference) {
  // hidden 8 over 2 heads gives 4 columns a head, and 4 rows × 8 columns give 32 outputs. The
  // arena median is over 1 tile, not both.
  const auto run =
      run_qelc({"encoder", "--sequence", "4", "--hidden", "8", "--heads", "2", "--feed-forward", "16", "--tiles", "2"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "encoder layer: sequence 4, hidden 8, feed-forward 16 on 2 tiles\n"));
  EXPECT_TRUE(contains(run.out, "in the data arena 0x58000..0x80000: 0x58980 on tile 0, median 0x58980 over 1 tile\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out, "reference: 2 attention heads of 4 columns, scores scaled by 1/sqrt(4); 32 outputs"))
      << run.out;
  // Hexadecimal is the same number.
  const auto hex = run_qelc(
      {"encoder", "--sequence", "0x4", "--hidden", "0X8", "--heads", "2", "--feed-forward", "0x10", "--tiles", "2"});
  // Hexadecimal values in either letter case give byte-identical stdout.
  EXPECT_EQ(hex.out, run.out);

  // With one tile no data moves between tiles: no exchange phases, and only the 15 compute steps
  // per tile.
  const auto skipped = run_qelc({"encoder", "--no-reference", "--tiles", "1"});
  ASSERT_EQ(skipped.exit_code, 0) << skipped.err;
  EXPECT_TRUE(contains(skipped.out, "on 1 tile\n"));
  EXPECT_TRUE(contains(skipped.out, "reference: skipped\n"));
  // One tile: nothing moves.
  EXPECT_TRUE(contains(skipped.out, "phases: 15 (0 exchange, 15 compute)\n")) << skipped.out;
  EXPECT_TRUE(contains(skipped.out, "tile programs: 1 tile, 15 steps per tile\n")) << skipped.out;

  // --no-lower reports lowering as skipped and prints no tile-program counts.
  const auto unlowered = run_qelc({"encoder", "--no-reference", "--no-lower"});
  ASSERT_EQ(unlowered.exit_code, 0) << unlowered.err;
  EXPECT_TRUE(contains(unlowered.out, "lowering: skipped\n"));
  EXPECT_FALSE(contains(unlowered.out, "tile programs")) << unlowered.out;
}

TEST(EncoderCommand, RejectionsNameTheirCauseAndExitStatus) {
  // Dimension flags accept 1..UINT64_MAX, so 0, negative, non-numeric and 23-digit overflowing
  // text all get the same message. --tiles accepts only 1..65535. Exit status 2 marks usage
  // errors, 1 library refusals and 3 output failures. The name with a newline is shown escaped, so
  // the message stays on one line.
  const std::string range = " (decimal, or hexadecimal after 0x), got ";
  const std::string dimension = "expected a number in 1..18446744073709551615" + range;
  const testing::Rejection rejections[] = {
      {{"encoder", "--tiles", "0"}, 2, "--tiles: expected a number in 1..65535" + range + "\"0\""},
      {{"encoder", "--tiles", "65536"}, 2, "--tiles: expected a number in 1..65535" + range + "\"65536\""},
      {{"encoder", "--sequence", "-1"}, 2, "--sequence: " + dimension + "\"-1\""},
      {{"encoder", "--sequence", "0"}, 2, "--sequence: " + dimension + "\"0\""},
      {{"encoder", "--heads", "0"}, 2, "--heads: " + dimension + "\"0\""},
      {{"encoder", "--feed-forward", "0"}, 2, "--feed-forward: " + dimension + "\"0\""},
      {{"encoder", "--hidden", "sixty"}, 2, "--hidden: " + dimension + "\"sixty\""},
      {{"encoder", "--hidden", "99999999999999999999999"}, 2, "--hidden: " + dimension + "\"99999999999999999999999\""},
      {{"encoder", "--bogus"}, 2, "unknown option '--bogus' for 'qelc encoder'"},
      {{"encoder", "--emit", "x.json", "--no-lower"}, 2, "--no-lower excludes --emit"},
      {{"encoder", "--emit"}, 2, "--emit: 1 required FILE missing"},
      // Checked before compiling: the board has 1472 tiles.
      {{"encoder", "--tiles", "1473"},
       2,
       "--tiles 1473 exceeds the 1472 tiles of the m731 board; use --tiles 1472 or fewer, or --no-lower"},
      // The library's message, then the reason.
      {{"encoder", "--heads", "3"},
       1,
       "invalid graph: invalid encoder dimensions: --heads 3 does not divide --hidden 64"},
      {{"encoder", "--heads", "7", "--hidden", "100"},
       1,
       "invalid graph: invalid encoder dimensions: --heads 7 does not divide --hidden 100"},
      {{"encoder", "--sequence", "4294967296", "--hidden", "4294967296", "--heads", "1"},
       1,
       "SRAM allocation failed: tensor input shard size exceeds 32 bits"},
      {{"encoder", "--sequence", "18446744073709551615", "--hidden", "18446744073709551615", "--heads", "1"},
       1,
       "SRAM allocation failed: tensor input shard size exceeds 32 bits"},
      {{"encoder", "--hidden", "4096", "--heads", "1"},
       1,
       "SRAM allocation failed: tile 0 has no arena for 1048576 bytes allocating wq"},
      // 65535 tiles hold the 1 GiB weights, but the CPU reference would need
      // over 4 GiB: refused before it starts.
      {{"encoder", "--sequence", "16", "--hidden", "16384", "--heads", "1", "--feed-forward", "16", "--tiles", "65535",
        "--no-lower"},
       1,
       "the CPU reference would need about 4114 MiB for this configuration; rerun with --no-reference"},
      {{"encoder", "--no-reference", "--emit", "/nonexistent-directory/programs.json"},
       3,
       "cannot open \"/nonexistent-directory/programs.json\" for writing: No such file or directory"},
      {{"encoder", "--no-reference", "--emit", "/dev/full"}, 3, "cannot write \"/dev/full\": No space left on device"},
      {{"encoder", "--no-reference", "--emit", ""}, 3, "cannot open \"\" for writing: No such file or directory"},
      {{"encoder", "--no-reference", "--emit", "bad\nname/x.json"},
       3,
       "cannot open \"bad\\nname/x.json\" for writing: No such file or directory"},
  };
  for (const auto& rejection : rejections) {
    testing::expect_rejected(rejection);
  }
  // Planning alone may use more tiles than the board has.
  const auto unlowered = run_qelc({"encoder", "--tiles", "1473", "--no-lower", "--no-reference"});
  EXPECT_EQ(unlowered.exit_code, 0) << unlowered.err;
}

TEST(EncoderCommand, HelpDocumentsFlagsAndTheInput) {
  const auto run = run_qelc({"encoder", "--help"});
  EXPECT_EQ(run.exit_code, 0);
  // The help must include the formula for the generated input and the note on how attention is
  // compiled, so a reader can reproduce the reference.
  for (const char* part : {"--sequence", "--hidden", "--heads", "--feed-forward", "--tiles", "--no-reference",
                           "--no-lower", "--emit", "qel-tile-programs", "input[i] = ((i * 7) mod 23 - 11) / 16",
                           "one head\nover the whole hidden width, without score scaling"}) {
    EXPECT_TRUE(contains(run.out, part)) << part << " in:\n" << run.out;
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// TempDir ends with a path separator, so the name is appended directly.
std::string temp_path(const std::string& name) { return ::testing::TempDir() + "qelc_encoder_" + name; }

TEST(EncoderCommand, EmitsTheProgramsTheLibraryLowers) {
  const std::string path = temp_path("programs.json");
  // Only dimension defaults are used here, so the library rebuild below uses a default
  // EncoderConfig to get the same schedule.
  const auto run = run_qelc({"encoder", "--no-reference", "--emit", path});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "programs written to \"" + path + "\"\n")) << run.out;
  const std::string text = read_file(path);

  // The header's keys come first, in this order, one per line.
  EXPECT_TRUE(text.starts_with(
      "{\n  \"format\": \"qel-tile-programs\",\n  \"version\": 2,\n  \"board\": \"m731\",\n  \"tile_count\": 64,\n"
      "  \"phase_count\": 17,\n  \"producer\": {"))
      << text.substr(0, 200);
  // The raw-text checks above cover key order; the parsed JSON is used for the field values.
  const auto file = nlohmann::json::parse(text);
  EXPECT_EQ(file["producer"]["tool"], "qelc encoder");
  EXPECT_EQ(file["producer"]["hidden"], 64);
  // idle_row is one shared row of nine words; exchange steps marked idle refer to it instead of
  // carrying their own words.
  EXPECT_EQ(file["idle_row"], (std::vector<std::uint32_t>{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0}));

  // The same lowering, through the library.
  const auto graph = qel::encoder_graph(qel::EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  const auto schedule = qel::compile(*graph);
  ASSERT_TRUE(schedule.has_value());
  const auto topology = qel::exchange::Topology::m731();
  const auto programs = schedule->lower_tile_programs(topology);
  const auto exchanges = schedule->lower_exchanges(topology);
  ASSERT_TRUE(programs.has_value() && exchanges.has_value());

  // There is one file entry per schedule phase, with exchange and compute phases interleaved in
  // schedule order.
  ASSERT_EQ(file["phases"].size(), schedule->phases.size());
  std::size_t exchange_entries = 0;
  // Exchange phases are matched to the lowered exchanges by a running index, so the file must list
  // them in the same order. Each has exactly one epoch here.
  for (const auto& phase : file["phases"]) {
    if (phase["kind"] == "exchange") {
      const auto& lowered = exchanges->at(exchange_entries++);
      EXPECT_EQ(phase["phase"], lowered.phase);
      ASSERT_EQ(phase["epochs"].size(), 1U);
      EXPECT_EQ(phase["epochs"][0]["estimated_cycles"], lowered.cost.estimated_cycles);
      EXPECT_EQ(phase["epochs"][0]["payload_words"], lowered.cost.payload_words);
    }
  }
  // Every lowered exchange was matched, so the file has none missing or extra.
  EXPECT_EQ(exchange_entries, exchanges->size());

  ASSERT_EQ(file["tiles"].size(), programs->size());
  // Tiles are indexed by logical number, and each tile's physical number comes from the m731
  // topology map.
  for (std::size_t t = 0; t < programs->size(); ++t) {
    const auto& tile = file["tiles"][t];
    const auto& program = programs->at(t);
    EXPECT_EQ(tile["tile"], program.tile);
    EXPECT_EQ(tile["physical"], topology.logical_to_physical[t]);
    ASSERT_EQ(tile["steps"].size(), program.steps.size());
    for (std::size_t s = 0; s < program.steps.size(); ++s) {
      const auto& step = tile["steps"][s];
      // A step is an exchange, a compute launch or, failing both, an idle compute slot, and the
      // file's "kind" must agree.
      if (const auto* exchange = program.steps[s].as_exchange()) {
        EXPECT_EQ(step["kind"], "exchange");
        EXPECT_EQ(step["phase"], exchange->phase);
        EXPECT_EQ(step["epoch"], exchange->epoch);
        // An idle exchange step stores no words of its own, so its row is compared against the
        // shared idle_row.
        const auto& words = step["idle"] == true ? file["idle_row"] : step["words"];
        EXPECT_EQ(words, *exchange->row) << "tile " << t << " step " << s;
      } else if (const auto* compute = program.steps[s].as_compute()) {
        EXPECT_EQ(step["kind"], "compute");
        EXPECT_EQ(step["op"], compute->op.value);
        EXPECT_EQ(step["operation"], compute->command->specialization.operation);
        EXPECT_EQ(step["specialization"]["shape"], compute->command->specialization.shape);
        EXPECT_EQ(step["specialization"]["role"], compute->command->specialization.role);
        EXPECT_EQ(step["output"]["tensor"], compute->command->output.value);
        EXPECT_EQ(step["output"]["address"], compute->output_address);
        ASSERT_EQ(step["inputs"].size(), compute->input_addresses.size());
        // Inputs are matched by position: tensor id and SRAM address in the order the command
        // lists them.
        for (std::size_t i = 0; i < compute->input_addresses.size(); ++i) {
          EXPECT_EQ(step["inputs"][i]["tensor"], compute->command->inputs[i].value);
          EXPECT_EQ(step["inputs"][i]["address"], compute->input_addresses[i]);
        }
      } else {
        EXPECT_EQ(step["kind"], "idle_compute");
        EXPECT_EQ(step["phase"], program.steps[s].as_idle_compute()->phase);
      }
    }
  }
  // The library reads the file back: the graph's names and roles, and one
  // transfer entry per transfer of the schedule.
  const auto read = qel::read_program_file(text);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->tensors.front(), (qel::TensorInfo{qel::TensorId{0}, "input", qel::TensorRole::Input}));
  // 28 is the same count as the 28 landing buffers in the default report.
  EXPECT_EQ(read->transfers.size(), 28U);
  EXPECT_EQ(read->allocations, schedule->allocations);

  // At least one tile takes part in an exchange (not everything is idle).
  EXPECT_TRUE(contains(text, "\"idle\":false,\"words\":[1098907651,")) << "entry word 0x41800003 in decimal";
}

// Separate runs with the same flags must produce byte-identical files.
TEST(EncoderCommand, EmittingTwiceGivesTheSameBytes) {
  const std::string first = temp_path("first.json");
  const std::string second = temp_path("second.json");
  const auto a = run_qelc({"encoder", "--no-reference", "--tiles", "16", "--emit", first});
  const auto b = run_qelc({"encoder", "--no-reference", "--tiles", "16", "--emit", second});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.err;
  const std::string text = read_file(first);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text, read_file(second));
  // An existing file is replaced, not appended to.
  const auto again = run_qelc({"encoder", "--no-reference", "--tiles", "16", "--emit", first});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // Emitting over the earlier file gives the same bytes, not the text twice.
  EXPECT_EQ(read_file(first), text);
}

}  // namespace
}  // namespace qelc
