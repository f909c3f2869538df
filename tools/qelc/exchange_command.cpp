// qelc exchange: shows the encoded rows of point-to-point and multicast
// exchanges on the m731 board, and where a logical tile sits physically.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "qel/exchange/decoder.hpp"
#include "qel/exchange/error.hpp"
#include "qel/exchange/plan.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/exchange/words.hpp"

namespace qelc {
namespace {

namespace ex = qel::exchange;

// Holds the parsed arguments of all three subcommands in one object; each run function reads only
// the fields its own subcommand binds, and the others keep their zero defaults.
struct ExchangeArguments {
  std::uint16_t sender{0};
  std::uint16_t receiver{0};
  // Kept as raw text and split by parse_tile_list only when run_multicast runs, so a malformed
  // list fails at run time as a UsageError rather than during option parsing.
  std::string receivers;
  std::uint32_t words{0};
  std::uint32_t offset{0};
  std::uint16_t tile{0};
};

// Logical tiles of the m731 board and the words one exchange can carry.
NumberRange tile_range() { return NumberRange{0, ex::Topology::m731().tile_count() - 1}; }
constexpr NumberRange WORD_RANGE{1, ex::MAX_TRANSFER_WORDS};

// "3,17, 40" -> {3, 17, 40}; every entry must be a tile number.
std::vector<std::uint16_t> parse_tile_list(std::string_view text) {
  std::vector<std::uint16_t> tiles;
  // Checked before splitting so that an empty or all-space argument gets its own message;
  // find_first_not_of gives npos for both "" and "   ".
  if (text.find_first_not_of(' ') == std::string_view::npos) {
    throw UsageError("RECEIVERS: the receiver list must name at least one tile");
  }
  std::size_t begin = 0;
  while (true) {
    // find gives npos after the last comma; clamping it to the size lets the last item run to the
    // end of the text and marks it as the last one. For "3,17, 40" the cut points are 1, 4 and
    // then 8 (the size), giving "3", "17" and " 40".
    const std::size_t comma = std::min(text.find(',', begin), text.size());
    std::string_view item = text.substr(begin, comma - begin);
    const std::size_t first = item.find_first_not_of(' ');
    // Trims spaces only, not tabs; an item made only of spaces becomes empty and is rejected
    // below.
    item = first == std::string_view::npos ? std::string_view{}
                                           : item.substr(first, item.find_last_not_of(' ') - first + 1);
    // Catches ",,", a leading comma and a trailing one: for "1," the second pass cuts at 2 == size
    // and gets an empty item.
    if (item.empty()) {
      throw UsageError(fmt::format("RECEIVERS: the receiver list {:?} has an empty entry", text));
    }
    // parse_number checks the entry against tile_range, so the narrowing cast cannot lose bits;
    // duplicate tiles are not rejected here and reach the multicast planner as given.
    tiles.push_back(static_cast<std::uint16_t>(parse_number(item, "RECEIVERS", tile_range())));
    if (comma == text.size()) {
      break;
    }
    begin = comma + 1;
  }
  return tiles;
}

// Joins the words with single spaces and no leading space, each as 0x plus eight upper-case hex
// digits, e.g. 42 prints as 0x0000002A.
std::string hex_words(const ex::Row& row) {
  std::string text;
  for (std::size_t i = 0; i < row.size(); ++i) {
    text += fmt::format("{}0x{:08X}", i == 0 ? "" : " ", row[i]);
  }
  return text;
}

// The row's words as timed events.
std::vector<ex::StreamEvent> events_of(const ex::Row& row) { return or_refuse(ex::decode_row(row)); }

// The cycle at which the sender's first send word starts.
std::uint32_t send_start_cycle(const std::vector<ex::StreamEvent>& events) {
  // Takes the first Send event only; later send words do not change the reported start.
  const auto send = std::ranges::find(events, ex::EventKind::Send, &ex::StreamEvent::kind);
  if (send == events.end()) {
    throw CommandFailure("the sender row has no send word");
  }
  return send->start_cycle;
}

// A receiver selects its sender's stream in the last cycle of its first XPIC
// delay.
std::uint32_t select_cycle(const std::vector<ex::StreamEvent>& events) {
  const auto select = std::ranges::find(events, ex::EventKind::XpicDelay, &ex::StreamEvent::kind);
  if (select == events.end()) {
    throw CommandFailure("the receiver row has no select word");
  }
  // The cycle before end_cycle() is taken as the delay's last cycle: a delay with end_cycle 14
  // gives 13.
  return select->end_cycle() - 1;
}

// One printed line: a role label, both tile numbers and a non-owning pointer to the row, which
// must stay alive until print_plan returns.
struct Role {
  const char* name;
  std::uint16_t logical;
  std::uint16_t physical;
  const ex::Row* row;
};

// Expects the sender first and the receivers after it; events[i] is decoded from roles[i], so the
// select cycles below pair each receiver with its own row. Every row is printed before any cycle
// figure.
void print_plan(std::ostream& out, const std::vector<Role>& roles) {
  std::uint32_t total = 0;
  std::vector<std::vector<ex::StreamEvent>> events;
  for (const Role& role : roles) {
    out << fmt::format("{} tile {} (physical {}): {}\n", role.name, role.logical, role.physical, hex_words(*role.row));
    events.push_back(events_of(*role.row));
    // The return word starts when the row's last event ends.
    total = std::max(total, events.back().back().start_cycle);
  }
  out << fmt::format("send start cycle: {}\n", send_start_cycle(events.front()));
  for (std::size_t i = 1; i < roles.size(); ++i) {
    out << fmt::format("select cycle of tile {}: {}\n", roles[i].logical, select_cycle(events[i]));
  }
  out << fmt::format("total cycles: {}\n", total);
}

// The receiver row in the plan is not final; finalize_point_receiver writes the sender's physical
// tile into it, so the physical number must be looked up first. Both tiles have already been
// range-checked against tile_range, so logical_to_physical is indexed directly.
void run_point_to_point(const ExchangeArguments& args, std::ostream& out) {
  const std::uint16_t sender = args.sender;
  const std::uint16_t receiver = args.receiver;
  const std::uint32_t words = args.words;
  const ex::Topology topology = ex::Topology::m731();
  const ex::Plan plan = or_refuse(topology.point_to_point(sender, receiver, words));
  const std::uint16_t sender_physical = topology.logical_to_physical[sender];
  const ex::Row receiver_row = or_refuse(ex::finalize_point_receiver(plan.receiver, sender_physical));
  print_plan(out, {{"sender", sender, sender_physical, &plan.sender},
                   {"receiver", receiver, topology.logical_to_physical[receiver], &receiver_row}});
}

void run_multicast(const ExchangeArguments& args, std::ostream& out) {
  const std::uint16_t sender = args.sender;
  const std::vector<std::uint16_t> receivers = parse_tile_list(args.receivers);
  const std::uint32_t words = args.words;
  const std::uint32_t offset = args.offset;
  const ex::Topology topology = ex::Topology::m731();
  const ex::MulticastPlan plan = or_refuse(topology.multicast(sender, receivers, words, offset));
  std::vector<Role> roles{{"sender", sender, topology.logical_to_physical[sender], &plan.sender}};
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    // Pairs receiver row i of the plan with the i-th tile of the parsed list, keeping the order of
    // the command line.
    roles.push_back({"receiver", receivers[i], topology.logical_to_physical[receivers[i]], &plan.receivers[i]});
  }
  print_plan(out, roles);
}

void run_topology(const ExchangeArguments& args, std::ostream& out) {
  const std::uint16_t logical = args.tile;
  // The logical tile goes through physical(), which can refuse; tile_position then splits the
  // physical number into the printed fields.
  const std::uint16_t physical = or_refuse(ex::Topology::m731().physical(logical));
  const ex::TilePosition position = ex::tile_position(physical);
  out << fmt::format("logical tile {}: physical {} (row {}, column {}, side {}, lane {}, half {})\n", logical, physical,
                     position.row, position.column, position.side, position.lane, position.half);
}

// Shared by p2p and multicast; p2p appends a sentence about the finalised receiver row.
constexpr const char* ROWS_FOOTER =
    "Prints one line per row, sender first, labelled with its role and its logical and physical tile:\n"
    "the row's nine words as 0x-prefixed eight-digit upper-case hexadecimal. Then the cycle at which the\n"
    "send starts, each receiver's select cycle and the total cycles of the exchange (its longest row).\n"
    "Tiles are logical numbers on the m731 board (0..1471); counts are 32-bit words (1..4148).";

}  // namespace

void add_exchange_command(CLI::App& app, Io& io) {
  // One shared object is bound to every option and captured by every callback, so it outlives this
  // function; only the callback of the chosen subcommand runs. io is captured by reference and
  // must outlive the app.
  auto args = std::make_shared<ExchangeArguments>();
  CLI::App* exchange =
      app.add_subcommand("exchange", "Inspect exchange encodings (point-to-point, multicast, topology)");
  // Exactly one of p2p, multicast or topology must be named.
  exchange->require_subcommand(1);

  const NumberRange tiles = tile_range();
  CLI::App* p2p = exchange->add_subcommand("p2p", "Encode a point-to-point exchange between two tiles");
  add_number(*p2p, "SENDER", args->sender, "Sending tile (logical number)", tiles)->required();
  add_number(*p2p, "RECEIVER", args->receiver, "Receiving tile (logical number)", tiles)->required();
  add_number(*p2p, "WORDS", args->words, "Number of 32-bit words to send", WORD_RANGE)->required();
  p2p->footer(std::string(ROWS_FOOTER) +
              "\nThe receiver row is shown finalised: its select word names the sender's physical tile.");
  p2p->callback([args, &io] { run_point_to_point(*args, io.out); });

  CLI::App* multicast = exchange->add_subcommand("multicast", "Encode a multicast exchange from one tile to several");
  add_number(*multicast, "SENDER", args->sender, "Sending tile (logical number)", tiles)->required();
  multicast
      ->add_option("RECEIVERS", args->receivers,
                   fmt::format("Receiving tiles, comma-separated, e.g. 1,2,40 (each {})", tiles.text()))
      ->required()
      ->type_name("TILE,...");
  add_number(*multicast, "WORDS", args->words, "Number of 32-bit words to send", WORD_RANGE)->required();
  // Not required, so it stays 0 when omitted; the whole uint32 range is accepted.
  add_number(*multicast, "OFFSET", args->offset, "Cycles to start the send later than the earliest possible",
             NumberRange{0, std::numeric_limits<std::uint32_t>::max()});
  multicast->footer(ROWS_FOOTER);
  multicast->callback([args, &io] { run_multicast(*args, io.out); });

  CLI::App* topology = exchange->add_subcommand("topology", "Show where a logical tile sits on the m731 board");
  add_number(*topology, "TILE", args->tile, "Logical tile number", tiles)->required();
  topology->footer("Prints the tile's physical number and its row, column, side, lane and half (bit 0).");
  topology->callback([args, &io] { run_topology(*args, io.out); });

  exchange->footer(
      "Requests the exchange library refuses print its error and exit with status 1. Run\n"
      "'qelc exchange COMMAND --help' for each command's output, or 'qelc exchange --help-all'.");
}

}  // namespace qelc
