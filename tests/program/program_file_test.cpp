/*
 * Tests the program file round trip. A schedule is lowered for `m731_board()`, packaged with
 * `build_program_file`, written as JSON by `write_program_file` and parsed back by
 * `read_program_file`. Two fixtures, a default encoder layer on 64 tiles and a 24×64×64 blocked
 * GEMM on 4 tiles, are each built once and shared read-only by all tests. `as_version_1` strips
 * the three version-2 tables so the same value can be checked against a stored version-1 golden
 * file and a length and hash. Other tests check transfers, allocations and tensor tables against
 * the schedule, and the exact one-line refusals of the builder, writer and reader.
 */
#include "qel/program/program_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "qel/compile.hpp"
#include "qel/encoder.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/validation.hpp"
#include "support/board.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using testing::FailsWithGraph;
using testing::m731_board;

// A schedule with its lowering and the file built from them.
struct Built {
  // The schedule is kept beside its lowering and file so that tests can compare what the file says
  // with what the schedule placed.
  Schedule schedule;
  LoweredSchedule lowered;
  ProgramFile file;
};

// The same board is used for lowering and building, since the builder checks the lowering against
// the schedule. Failures are reported with EXPECT, which records the failure but does not stop the
// helper from returning.
Built build(Schedule schedule, ProgramProducer producer, const TensorTable& tensors) {
  auto lowered = lower_schedule(schedule, m731_board());
  EXPECT_TRUE(lowered.has_value()) << lowered.error().to_string();
  auto file = build_program_file(schedule, *lowered, m731_board(), "m731", std::move(producer), tensors);
  EXPECT_TRUE(file.has_value()) << file.error().to_string();
  return Built{std::move(schedule), std::move(*lowered), std::move(*file)};
}

// The default encoder layer on 64 tiles, as `qelc encoder` builds it.
const Built& encoder() {
  // This static local is initialized once, on the first call, and shared by every test afterward.
  // Tests must copy the file before editing it, as the writer and string tests do.
  static const Built built = [] {
    const auto graph = encoder_graph(EncoderConfig{});
    auto schedule = compile(*graph);
    // The producer name and parameters are written into the file. They are therefore part of the
    // version-1 length and hash checked below, and changing them changes those numbers.
    return build(
        std::move(*schedule),
        ProgramProducer{"qelc encoder",
                        {{"sequence", 32}, {"hidden", 64}, {"heads", 4}, {"feed_forward", 256}, {"tiles", 64}}},
        graph_tensor_table(*graph));
  }();
  return built;
}

// A 24 x 64 x 64 FP16 GEMM on 4 tiles in 12-row shards, as `qelc gemm`
// builds it, with its blocks described.
const Built& gemm() {
  static const Built built = [] {
    // 24 rows in 12-row blocks give two row blocks. The inner and column dimensions of 64 with
    // 64-wide blocks give one block each way.
    BlockedGemmConfig config;
    config.rows = 24;
    config.inner_dimension = 64;
    config.columns = 64;
    config.block_dimension = 64;
    config.inner_block_dimension = 64;
    config.row_block_dimension = 12;
    config.tile_count = 4;
    config.data_base = 0x88000;
    config.data_limit = 0xE8000;
    config.data_type = GemmDataType::f16();
    auto plan = plan_blocked_gemm(config);
    TensorTable tensors;
    // Only left blocks (as inputs, with their coordinates) and output blocks (as "C") are
    // described. The right blocks stay undescribed, and the tensor-table test relies on tensor 2
    // having no description.
    for (const auto& block : plan->left) {
      tensors.push_back(
          {block.tensor, fmt::format("A block ({}, {})", block.block_row, block.block_column), TensorRole::Input});
    }
    for (const auto& block : plan->output) {
      tensors.push_back({block.tensor, "C", TensorRole::Output});
    }
    return build(std::move(plan->schedule),
                 ProgramProducer{"qelc gemm",
                                 {{"rows", 24},
                                  {"inner_dimension", 64},
                                  {"columns", 64},
                                  {"block_dimension", 64},
                                  {"inner_block_dimension", 64},
                                  {"row_block_dimension", 12},
                                  {"tiles", 4}}},
                 tensors);
  }();
  return built;
}

// Writes the file into a string. If writing fails, the failure is recorded and the text returned
// is whatever was written, which the writer test shows is empty.
std::string text_of(const ProgramFile& file) {
  std::ostringstream out;
  const auto written = write_program_file(out, file);
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  return out.str();
}

// The same value as a version-1 file holds it.
ProgramFile as_version_1(ProgramFile file) {
  // The writer refuses version 1 while any of these tables holds entries, so all three must be
  // cleared, not only the version changed.
  file.version = 1;
  file.tensors.clear();
  file.allocations.clear();
  file.transfers.clear();
  return file;
}

// Hashes text with 64-bit FNV-1a: xor in each byte as unsigned, then multiply by the fixed prime.
std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string read_golden(const std::string& name) {
  // Binary mode keeps the bytes exactly as stored, with no newline translation, since they are
  // compared with the writer's output byte for byte.
  std::ifstream in(std::string(QEL_TEST_DATA_DIR) + "/program/golden/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Files written by the version-1 writer, which is gone: the new writer gives
// the same bytes for the same content, and the reader reads them back.
TEST(ProgramFile, VersionOneFilesAreWrittenAndReadAsBefore) {
  const std::string golden = read_golden("gemm_24x64x64_v1.json");
  const ProgramFile gemm_v1 = as_version_1(gemm().file);
  // The writer must reproduce the golden file byte for byte, and the reader must turn it back into
  // the value the golden file was made from.
  EXPECT_EQ(text_of(gemm_v1), golden);
  const auto read = read_program_file(golden);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, gemm_v1);

  // The default encoder's 94 KB file, by length and hash.
  const std::string encoder_v1 = text_of(as_version_1(encoder().file));
  // Any change to the encoder's graph, its compilation, its lowering or the writer's layout moves
  // these two numbers.
  EXPECT_EQ(encoder_v1.size(), 93819U);
  EXPECT_EQ(fnv1a64(encoder_v1), 0x361687427f4612a4ULL);
}

TEST(ProgramFile, ReadingAWrittenFileGivesAnEqualValue) {
  for (const Built* built : {&encoder(), &gemm()}) {
    const ProgramFile& file = built->file;
    // Both fixtures are built as version 2, which `build_program_file` produces.
    EXPECT_EQ(file.version, 2U);
    const std::string text = text_of(file);
    const auto read = read_program_file(text);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, file);
    // Writing the value that was read back gives identical bytes, so the output does not depend on
    // how the value was obtained.
    EXPECT_EQ(text_of(*read), text);
    // Version 2 adds three tables between the idle row and the phases, and
    // changes nothing else.
    const auto json = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) {
      keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "board", "tile_count", "phase_count", "producer",
                                              "idle_row", "tensors", "allocations", "transfers", "phases", "tiles"}));
    // With the three tables removed and the version set to 1, the document must equal the
    // version-1 writer's output. This checks that version 2 differs only by those tables.
    auto without_tables = json;
    without_tables["version"] = 1;
    without_tables.erase("tensors");
    without_tables.erase("allocations");
    without_tables.erase("transfers");
    EXPECT_EQ(without_tables, nlohmann::ordered_json::parse(text_of(as_version_1(file))));
  }
}

// A checker's view: every transfer of the schedule appears once, in order,
// sending from storage of its tensor on the source tile and landing where the
// schedule asked, inside the receive window.
TEST(ProgramFile, TransfersCarryTheAddressesTheSchedulePlaced) {
  for (const Built* built : {&encoder(), &gemm()}) {
    const Schedule& schedule = built->schedule;
    // Looks up every allocation of a tensor on a given tile, used below to find landing and source
    // addresses.
    const AllocationIndex index(schedule.allocations);
    // This index walks the file's transfers alongside the schedule. The file must list them in
    // phase order and, within a phase, in the schedule's order.
    std::size_t next = 0;
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
      const auto* exchange = schedule.phases[p].as_exchange();
      if (exchange == nullptr) {
        continue;
      }
      for (const Transfer& transfer : exchange->transfers) {
        ASSERT_LT(next, built->file.transfers.size());
        const ProgramTransfer& delivered = built->file.transfers[next++];
        EXPECT_EQ(delivered.phase, p);
        EXPECT_EQ(delivered.source_tile, transfer.source_tile);
        EXPECT_EQ(delivered.destination_tile, transfer.destination_tile);
        EXPECT_EQ(delivered.tensor, transfer.tensor);
        EXPECT_EQ(delivered.bytes, transfer.bytes);

        // A staging address given on the transfer takes precedence. Otherwise the landing is the
        // first staging allocation for this phase on the destination tile. If neither exists, the
        // file's landing address must be empty.
        std::optional<std::uint32_t> landing = transfer.staging_address;
        bool source_found = false;
        for (const Allocation& allocation : index.at(transfer.tensor, transfer.destination_tile)) {
          if (!landing && allocation.kind == AllocationKind::exchange_staging(p)) {
            landing = allocation.address;
          }
        }
        // The source address only has to match some allocation of the tensor on the source tile;
        // which one is not checked.
        for (const Allocation& allocation : index.at(transfer.tensor, transfer.source_tile)) {
          source_found = source_found || allocation.address == delivered.source_address;
        }
        EXPECT_EQ(delivered.landing_address, landing);
        EXPECT_GE(delivered.landing_address, 0x50000U);
        EXPECT_LE(delivered.landing_address + delivered.bytes, 0x58000U);
        EXPECT_TRUE(source_found) << "tensor " << transfer.tensor.value << " from tile " << transfer.source_tile;
      }
    }
    // Rejects extra transfers in the file. The allocation table must equal the schedule's
    // allocations entry for entry.
    EXPECT_EQ(next, built->file.transfers.size());
    EXPECT_EQ(built->file.allocations, schedule.allocations);
  }
}

TEST(ProgramFile, TensorTablesListEveryTensorWithWhatTheProducerKnows) {
  // The encoder: every graph tensor by name; inputs, weights and the output
  // with their role.
  const auto graph = encoder_graph(EncoderConfig{});
  const TensorTable& table = encoder().file.tensors;
  // The encoder's table is dense: entry t describes tensor t and carries the graph tensor's name
  // as its label.
  ASSERT_EQ(table.size(), graph->tensors.size());
  for (std::size_t t = 0; t < table.size(); ++t) {
    EXPECT_EQ(table[t].tensor, TensorId{t});
    EXPECT_EQ(table[t].label, graph->tensors[t].name);
  }
  EXPECT_EQ(table[0].role, TensorRole::Input);
  EXPECT_EQ(table[graph->outputs.front().value].role, TensorRole::Output);
  std::size_t weights = 0;
  for (const TensorInfo& info : table) {
    weights += info.role == TensorRole::Weight ? 1 : 0;
  }
  // Exactly six tensors of the default encoder carry the weight role.
  EXPECT_EQ(weights, 6U);

  // The GEMM: every tensor of the schedule once, ascending; described ones
  // keep their description, the others have none.
  const TensorTable& blocks = gemm().file.tensors;
  // Strictly ascending ids also rule out a tensor listed twice.
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    EXPECT_LT(blocks[i - 1].tensor, blocks[i].tensor);
  }
  for (const Allocation& allocation : gemm().schedule.allocations) {
    EXPECT_TRUE(std::ranges::any_of(blocks, [&](const TensorInfo& info) { return info.tensor == allocation.tensor; }));
  }
  EXPECT_EQ(blocks[0], (TensorInfo{TensorId{0}, "A block (0, 0)", TensorRole::Input}));
  // Right blocks were not described.
  EXPECT_EQ(blocks[2], (TensorInfo{TensorId{2}, "", std::nullopt}));
  // A tensor the schedule does not name still appears when described.
  const auto extra = build_program_file(gemm().schedule, gemm().lowered, m731_board(), "m731", {},
                                        {{TensorId{1000}, "spare", TensorRole::Weight}});
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->tensors.back(), (TensorInfo{TensorId{1000}, "spare", TensorRole::Weight}));
}

TEST(ProgramFile, BuildingRefusesALoweringOfAnotherSchedule) {
  const Built& g = gemm();
  // The encoder's lowering has 64 tile programs, but the GEMM schedule has 4 tiles.
  EXPECT_TRUE(FailsWithGraph(build_program_file(g.schedule, encoder().lowered, m731_board(), "m731", {}),
                             "the lowering holds 64 tile programs for a schedule of 4 tiles"));
  LoweredSchedule fewer_exchanges = g.lowered;
  // Each edit below breaks one pairing between schedule and lowering, and each must produce its
  // own message.
  fewer_exchanges.exchanges.erase(fewer_exchanges.exchanges.begin());
  EXPECT_TRUE(FailsWithGraph(build_program_file(g.schedule, fewer_exchanges, m731_board(), "m731", {}),
                             "exchange phase 0 has no lowering"));
  LoweredSchedule twice = g.lowered;
  twice.exchanges.push_back(twice.exchanges.front());
  EXPECT_TRUE(FailsWithGraph(build_program_file(g.schedule, twice, m731_board(), "m731", {}),
                             "exchange phase 0 is lowered twice"));
  LoweredSchedule on_compute = g.lowered;
  // Phase 1 is a phase of the GEMM schedule but not an exchange phase, so a lowered exchange
  // pointing at it is refused.
  on_compute.exchanges.front().phase = 1;
  EXPECT_TRUE(FailsWithGraph(build_program_file(g.schedule, on_compute, m731_board(), "m731", {}),
                             "lowered exchange phase 1 is not an exchange phase of the schedule"));
  Schedule moved = g.schedule;
  auto& transfer = moved.phases[0].as_exchange()->transfers[0];
  // Changing the size means the lowering's rows no longer match the transfer, so the builder
  // cannot find rows for it.
  transfer.bytes += 4;
  EXPECT_TRUE(FailsWithGraph(build_program_file(moved, g.lowered, m731_board(), "m731", {}),
                             fmt::format("the lowering of exchange phase 0 has no rows for tensor {} from tile {} to "
                                         "tile {}",
                                         transfer.tensor, transfer.source_tile, transfer.destination_tile)));
  // Two descriptions of the same tensor are refused even though their labels differ.
  EXPECT_TRUE(FailsWithGraph(build_program_file(g.schedule, g.lowered, m731_board(), "m731", {},
                                                {{TensorId{3}, "x", std::nullopt}, {TensorId{3}, "y", std::nullopt}}),
                             "tensor 3 is described twice"));
}

// Strings as JSON writes them (the version-1 writer's escapes), read back
// unchanged; bytes that are not UTF-8 become U+FFFD.
TEST(ProgramFile, StringsAreEscapedAndReadBack) {
  // The control-character string is built with an explicit length so that its leading NUL is kept
  // instead of ending the string.
  const std::string texts[] = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      std::string("\x00\x01\x1f\x7f", 4),
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
  };
  for (const std::string& text : texts) {
    ProgramFile file = gemm().file;
    file.producer.tool = text;
    file.board = text;
    file.tensors[0].label = text;
    file.tensors[0].label += "!";  // never empty, so that it is written
    const std::string written = text_of(file);
    // The expected text comes from nlohmann's `dump`, so the writer's escaping must match that
    // library's byte for byte. It must also follow the producer key in exactly this spacing.
    EXPECT_NE(written.find("\"producer\": {\"tool\":" + nlohmann::json(text).dump()), std::string::npos) << text;
    const auto read = read_program_file(written);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, file);
  }
  // Each byte of an invalid sequence becomes one U+FFFD. The two-byte overlong sequence gives two,
  // the three-byte surrogate gives three, and the cut-short pair gives two.
  const std::pair<std::string, std::string> invalid[] = {
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // no UTF-8 byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"end \xE2\x82", "end \xEF\xBF\xBD\xEF\xBF\xBD"},          // cut short
  };
  for (const auto& [text, shown] : invalid) {
    ProgramFile file = gemm().file;
    file.producer.tool = text;
    const auto read = read_program_file(text_of(file));
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->producer.tool, shown);
  }
}

TEST(ProgramFile, WriterRefusesValuesItCannotWriteWhole) {
  const auto fails = [](const ProgramFile& file, const std::string& message) {
    std::ostringstream out;
    const auto written = write_program_file(out, file);
    // A refusal must leave the stream untouched, not half-written.
    EXPECT_TRUE(out.str().empty()) << "nothing is written";
    return FailsWithGraph(written, message);
  };
  ProgramFile file = gemm().file;
  file.version = 3;
  EXPECT_TRUE(fails(file, "program file version 3 cannot be written; this library writes versions 1 to 2"));
  file.version = 0;
  EXPECT_TRUE(fails(file, "program file version 0 cannot be written; this library writes versions 1 to 2"));
  file.version = 1;
  // The fixture's file has tables, which version 1 cannot hold.
  EXPECT_TRUE(fails(file, "a version 1 program file has no tensor, allocation or transfer tables"));

  ProgramFile named_tool = gemm().file;
  // A parameter named "tool" would collide with the producer's own tool member. "rows" repeats a
  // parameter the GEMM producer already has.
  named_tool.producer.parameters.emplace_back("tool", 1);
  EXPECT_TRUE(fails(named_tool, "producer parameter \"tool\" would repeat a member of the producer object"));
  ProgramFile repeated = gemm().file;
  repeated.producer.parameters.emplace_back("rows", 48);
  EXPECT_TRUE(fails(repeated, "producer parameter \"rows\" would repeat a member of the producer object"));

  ProgramFile rowless = gemm().file;
  // Step 0 of tile 1 is an exchange step; its row is set to null here.
  std::get<LoweredTileStep::Exchange>(rowless.tiles[1].steps[0].value).row = nullptr;
  EXPECT_TRUE(fails(rowless, "step 0 of tile 1 lacks its row, command or input addresses"));
  ProgramFile addressless = gemm().file;
  auto& steps = addressless.tiles[2].steps;
  const auto compute = std::ranges::find_if(steps, [](const auto& step) { return step.as_compute() != nullptr; });
  ASSERT_NE(compute, steps.end());
  // Dropping the last input address from the first compute step of tile 2 is enough to make the
  // writer refuse.
  std::get<LoweredComputeCommand>(compute->value).input_addresses.pop_back();
  EXPECT_TRUE(fails(addressless, fmt::format("step {} of tile 2 lacks its row, command or input addresses",
                                             compute - steps.begin())));
}

// Each case edits the GEMM's version-2 document and names the one-line error.
TEST(ProgramFile, ReaderRefusesMalformedFiles) {
  using Json = nlohmann::ordered_json;
  // The document is parsed once; each case edits its own copy, so the cases do not affect each
  // other.
  const Json valid = Json::parse(text_of(gemm().file));
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string message;
  };
  // Finds the path of tile 0's first compute step, and its index within the steps, so the step
  // cases can edit it and name it in their messages.
  const std::string compute_step = [&] {
    for (std::size_t s = 0; s < valid["tiles"][0]["steps"].size(); ++s) {
      if (valid["tiles"][0]["steps"][s]["kind"] == "compute") {
        return fmt::format("tiles[0].steps[{}]", s);
      }
    }
    return std::string();
  }();
  const std::size_t compute_index = std::stoul(compute_step.substr(compute_step.find_last_of('[') + 1));
  const auto step = [compute_index](Json& json) -> Json& { return json["tiles"][0]["steps"][compute_index]; };
  // Type and width problems are reported before value checks. For example, -1 fails as "not an
  // unsigned integer" rather than as an unsupported version, 70000 exceeds 16 bits, and
  // 0x100000000 is 2^32, one past 32 bits. Count mismatches state both the listed and the declared
  // number.
  const Case cases[] = {
      {"format", [](Json& j) { j["format"] = "qel-tiles"; }, "unknown program file format \"qel-tiles\""},
      {"format type", [](Json& j) { j["format"] = 7; }, "program file member format is not a string"},
      {"newer", [](Json& j) { j["version"] = 3; },
       "unsupported program file version 3; this reader reads versions 1 to 2"},
      {"zero", [](Json& j) { j["version"] = 0; },
       "unsupported program file version 0; this reader reads versions 1 to 2"},
      {"negative", [](Json& j) { j["version"] = -1; },
       "program file member version is not an unsigned integer of at most 32 bits"},
      {"no board", [](Json& j) { j.erase("board"); }, "program file member board is missing"},
      {"tile count", [](Json& j) { j["tile_count"] = 70000; },
       "program file member tile_count is not an unsigned integer of at most 16 bits"},
      {"fewer tiles", [](Json& j) { j["tile_count"] = 3; }, "program file lists 4 tiles, but its tile_count is 3"},
      {"fewer phases", [](Json& j) { j["phase_count"] = 5; }, "program file lists 4 phases, but its phase_count is 5"},
      {"idle row", [](Json& j) { j["idle_row"].erase(8); }, "program file member idle_row has 8 words, not 9"},
      {"producer", [](Json& j) { j["producer"]["rows"] = "24"; },
       "program file member producer.rows is not an unsigned integer of at most 64 bits"},
      {"tables", [](Json& j) { j.erase("transfers"); }, "program file member transfers is missing"},
      {"role", [](Json& j) { j["tensors"][0]["role"] = "bias"; },
       "program file member tensors[0].role is \"bias\", not input, weight or output"},
      {"kind", [](Json& j) { j["allocations"][1]["kind"] = "stack"; },
       "program file member allocations[1].kind is \"stack\", not home, home_alias or exchange_staging"},
      {"lifetime", [](Json& j) { j["allocations"][0]["live_until"] = 1.5; },
       "program file member allocations[0].live_until is not an unsigned integer of at most 64 bits"},
      {"address", [](Json& j) { j["transfers"][0]["landing_address"] = 0x100000000; },
       "program file member transfers[0].landing_address is not an unsigned integer of at most 32 bits"},
      {"phase position", [](Json& j) { j["phases"][2]["phase"] = 3; },
       "program file member phases[2].phase is 3, not its position 2"},
      {"phase kind", [](Json& j) { j["phases"][2]["kind"] = "copy"; },
       "program file member phases[2].kind is \"copy\", neither \"compute\" nor \"exchange\""},
      {"tile position", [](Json& j) { j["tiles"][1]["tile"] = 0; },
       "program file member tiles[1].tile is 0, not its position 1"},
      {"steps", [](Json& j) { j["tiles"][3]["steps"] = Json::object(); },
       "program file member tiles[3].steps is not an array"},
      {"step kind", [&](Json& j) { step(j)["kind"] = "launch"; },
       "program file member " + compute_step + ".kind is \"launch\", not exchange, compute or idle_compute"},
      {"step phase", [&](Json& j) { step(j)["phase"] = 0; },
       "program file member " + compute_step + ".phase names phase 0, which is no compute phase"},
      {"epoch", [](Json& j) { j["tiles"][0]["steps"][0]["epoch"] = 1; },
       "program file member tiles[0].steps[0].epoch names epoch 1 of phase 0, which has 1"},
      {"operation", [&](Json& j) { step(j)["operation"] = "copy_u64"; },
       "program file member " + compute_step + ".operation is \"copy_u64\", but the specialization names " +
           fmt::format("{:?}", valid["tiles"][0]["steps"][compute_index]["operation"].get<std::string>())},
      {"workers", [&](Json& j) { step(j)["specialization"]["worker_count"] = 256; },
       "program file member " + compute_step +
           ".specialization.worker_count is not an unsigned integer of at most 8 bits"},
      {"metadata", [&](Json& j) { step(j)["metadata"] = Json::array(); },
       "program file member " + compute_step + ".metadata is not an object"},
      {"input", [&](Json& j) { step(j)["inputs"][1].erase("address"); },
       "program file member " + compute_step + ".inputs[1].address is missing"},
      {"stream", [](Json& j) { j["tiles"][0]["steps"][0]["words"].erase(0); },
       "program file member tiles[0].steps[0].words is not an exchange stream: exchange schedule is not encodable: "
       "exchange stream entry"},
  };
  for (const Case& c : cases) {
    Json edited = valid;
    c.edit(edited);
    // `dump` turns the edited document back into text, so every case goes through the same parser
    // as a file would.
    EXPECT_TRUE(FailsWithGraph(read_program_file(edited.dump()), c.message)) << c.name;
  }
  // The 11-character text ends early, and the error is placed at byte 12, just past its end; empty
  // input fails at byte 1. 1e400 exceeds the range of a double and is refused as out of range.
  EXPECT_TRUE(FailsWithGraph(read_program_file("{\"format\": "), "program file is not JSON: syntax error at byte 12"));
  EXPECT_TRUE(FailsWithGraph(read_program_file("[1, 2]"), "program file is not a JSON object"));
  EXPECT_TRUE(FailsWithGraph(read_program_file(""), "program file is not JSON: syntax error at byte 1"));
  EXPECT_TRUE(
      FailsWithGraph(read_program_file("{\"version\": 1e400}"), "program file is not JSON: a number is out of range"));
}

}  // namespace
}  // namespace qel
