// read_program_file: the file's text back into a ProgramFile. Every member is
// checked for presence, type and range, and every failure is one line naming
// the member by its path ("tiles[3].steps[0].phase"). Beyond types it checks
// what a loader relies on: the counts of the header match the lists, every
// entry sits at its own position, every step names a phase of its kind, and
// every exchange stream decodes (the exchange decoder). Members the reader
// does not know are ignored, as are the tables in a version-1 file.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "program_names.hpp"
#include "qel/exchange/decoder.hpp"
#include "qel/program/program_file.hpp"

namespace qel {
namespace {

// Keeps the order of object members: the producer's parameters keep theirs.
using Json = nlohmann::ordered_json;

// Where a value sits in the document. Paths live on the stack beside the
// values they name and are rendered only for a message.
class Path {
 public:
  // The root path, with no parent; its text is empty, so a top-level member renders as its bare
  // key.
  Path() = default;
  // The child keeps a pointer to this path and a view of the key, so both must outlive it; callers
  // build children on the stack while the parent is still in scope.
  [[nodiscard]] Path member(std::string_view key) const { return Path(this, key, std::nullopt); }
  [[nodiscard]] Path element(std::size_t index) const { return Path(this, {}, index); }

  // Built by recursion from the root down. For example,
  // root.member("tiles").element(3).member("steps").element(0).member("phase") renders in turn as
  // "tiles", "tiles[3]", "tiles[3].steps", "tiles[3].steps[0]", "tiles[3].steps[0].phase". Only
  // the first member after the root has no leading dot.
  [[nodiscard]] std::string text() const {
    if (parent_ == nullptr) {
      return {};
    }
    const std::string out = parent_->text();
    // An element path ignores key_; a member path has no index_, so this test alone tells the two
    // apart.
    if (index_) {
      return fmt::format("{}[{}]", out, *index_);
    }
    return out.empty() ? std::string(key_) : fmt::format("{}.{}", out, key_);
  }

 private:
  Path(const Path* parent, std::string_view key, std::optional<std::size_t> index)
      : parent_(parent), key_(key), index_(index) {}

  const Path* parent_{nullptr};
  std::string_view key_;
  std::optional<std::size_t> index_;  // an element's position; none for a member
};

// Every member failure goes through here, so all messages share the "program file member <path>
// <problem>" form.
std::unexpected<CompileError> member_error(const Path& path, std::string_view problem) {
  return graph_error(fmt::format("program file member {} {}", path.text(), problem));
}

// A JSON value with its path.
struct Node {
  // A reference into the parsed document, which must stay alive while any Node over it is used.
  const Json& value;
  Path path;

  // A non-object fails under the parent's own path, while a missing key fails under the child's
  // path, so the message points at the value that is really wrong.
  [[nodiscard]] Result<Node> member(std::string_view key) const {
    if (!value.is_object()) {
      return member_error(path, "is not an object");
    }
    const auto found = value.find(key);
    if (found == value.end()) {
      return member_error(path.member(key), "is missing");
    }
    return Node{*found, path.member(key)};
  }

  template <typename T>
  [[nodiscard]] Result<T> as_unsigned() const {
    // is_number_unsigned holds only for numbers parsed as non-negative integers, so negatives and
    // fractions fail here too. The bound is that of T: for std::uint16_t, 70000 fails with "at
    // most 16 bits", since digits gives the bit count of an unsigned type.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
      return member_error(path,
                          fmt::format("is not an unsigned integer of at most {} bits", std::numeric_limits<T>::digits));
    }
    // After the bound check the cast cannot lose bits.
    return static_cast<T>(value.get<std::uint64_t>());
  }

  [[nodiscard]] Result<std::string> as_string() const {
    if (!value.is_string()) {
      return member_error(path, "is not a string");
    }
    return value.get<std::string>();
  }

  [[nodiscard]] Result<bool> as_bool() const {
    if (!value.is_boolean()) {
      return member_error(path, "is not a boolean");
    }
    return value.get<bool>();
  }

  [[nodiscard]] Result<std::size_t> array_size() const {
    if (!value.is_array()) {
      return member_error(path, "is not an array");
    }
    return value.size();
  }

  // No bounds check: callers pass only indices below the count that array_size returned.
  [[nodiscard]] Node element(std::size_t index) const { return Node{value[index], path.element(index)}; }

  template <typename T>
  [[nodiscard]] Result<T> unsigned_member(std::string_view key) const {
    QEL_ASSIGN_OR_RETURN(const Node node, member(key));
    return node.as_unsigned<T>();
  }
  [[nodiscard]] Result<std::string> string_member(std::string_view key) const {
    QEL_ASSIGN_OR_RETURN(const Node node, member(key));
    return node.as_string();
  }

  // The elements of an array member, each read by `read`.
  template <typename T, typename Read>
  [[nodiscard]] Result<std::vector<T>> list_member(std::string_view key, Read read) const {
    QEL_ASSIGN_OR_RETURN(const Node list, member(key));
    QEL_ASSIGN_OR_RETURN(const std::size_t size, list.array_size());
    std::vector<T> items;
    items.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
      auto item = read(list.element(i));
      if (!item) {
        return std::unexpected(std::move(item).error());
      }
      items.push_back(std::move(*item));
    }
    return items;
  }

  template <typename T>
  [[nodiscard]] Result<std::vector<T>> unsigned_list_member(std::string_view key) const {
    // Each element must fit in T, under the same rule as a single unsigned member.
    return list_member<T>(key, [](const Node& node) { return node.as_unsigned<T>(); });
  }
};

// Checks that an entry's own index member equals its position.
Status check_position(const Node& entry, std::string_view key, std::size_t position) {
  // Read as 64 bits so that any stored index, however large, gets the "not its position" message
  // rather than a width error.
  QEL_ASSIGN_OR_RETURN(const std::uint64_t index, entry.unsigned_member<std::uint64_t>(key));
  if (index != position) {
    return member_error(entry.path.member(key), fmt::format("is {}, not its position {}", index, position));
  }
  return {};
}

// A non-object fails in string_member before items() is reached. Every member but "tool" must be
// an unsigned number and becomes a parameter, in document order because Json is the ordered kind.
Result<ProgramProducer> read_producer(const Node& node) {
  ProgramProducer producer;
  QEL_ASSIGN_OR_RETURN(producer.tool, node.string_member("tool"));
  for (const auto& [name, value] : node.value.items()) {
    if (name == "tool") {
      continue;
    }
    // The name refers into the document, so the temporary path's key view stays valid for the
    // call.
    QEL_ASSIGN_OR_RETURN(const std::uint64_t number,
                         (Node{value, node.path.member(name)}.as_unsigned<std::uint64_t>()));
    producer.parameters.emplace_back(name, number);
  }
  return producer;
}

// The position is the epoch's index within its phase's "epochs" array.
Result<ProgramEpoch> read_epoch(const Node& node, std::size_t position) {
  QEL_TRY(check_position(node, "epoch", position));
  ProgramEpoch epoch;
  QEL_ASSIGN_OR_RETURN(epoch.groups, node.unsigned_member<std::size_t>("groups"));
  QEL_ASSIGN_OR_RETURN(epoch.launches, node.unsigned_member<std::uint32_t>("launches"));
  QEL_ASSIGN_OR_RETURN(epoch.estimated_cycles, node.unsigned_member<std::uint64_t>("estimated_cycles"));
  QEL_ASSIGN_OR_RETURN(epoch.payload_words, node.unsigned_member<std::uint64_t>("payload_words"));
  return epoch;
}

Result<ProgramPhase> read_phase(const Node& node, std::size_t position) {
  // Once this check passes, position equals the stored "phase" member, so position serves as the
  // phase index below.
  QEL_TRY(check_position(node, "phase", position));
  QEL_ASSIGN_OR_RETURN(const std::string kind, node.string_member("kind"));
  if (kind == "compute") {
    ProgramPhase::Compute compute;
    QEL_ASSIGN_OR_RETURN(compute.op.value, node.unsigned_member<std::size_t>("op"));
    QEL_ASSIGN_OR_RETURN(compute.commands, node.unsigned_member<std::size_t>("commands"));
    return ProgramPhase{position, compute};
  }
  if (kind == "exchange") {
    ProgramPhase::Exchange exchange;
    QEL_ASSIGN_OR_RETURN(exchange.transfers, node.unsigned_member<std::size_t>("transfers"));
    std::size_t epoch = 0;
    // The counter is captured by reference and advanced once per call, which matches each epoch's
    // position because list_member reads in order.
    QEL_ASSIGN_OR_RETURN(exchange.epochs, node.list_member<ProgramEpoch>(
                                              "epochs", [&](const Node& entry) { return read_epoch(entry, epoch++); }));
    return ProgramPhase{position, std::move(exchange)};
  }
  // The {:?} format quotes and escapes the kind, so an empty or odd string still shows plainly in
  // the message.
  return member_error(node.path.member("kind"), fmt::format("is {:?}, neither \"compute\" nor \"exchange\"", kind));
}

Result<TensorInfo> read_tensor(const Node& node) {
  TensorInfo info;
  // Only "tensor" is required; a missing label or role leaves the default, but a present one of
  // the wrong type or an unknown role is an error.
  QEL_ASSIGN_OR_RETURN(info.tensor.value, node.unsigned_member<std::size_t>("tensor"));
  if (node.value.contains("label")) {
    QEL_ASSIGN_OR_RETURN(info.label, node.string_member("label"));
  }
  if (node.value.contains("role")) {
    QEL_ASSIGN_OR_RETURN(const std::string role, node.string_member("role"));
    info.role = program_names::role_named(role);
    if (!info.role) {
      return member_error(node.path.member("role"), fmt::format("is {:?}, not input, weight or output", role));
    }
  }
  return info;
}

Result<Allocation> read_allocation(const Node& node) {
  Allocation allocation;
  QEL_ASSIGN_OR_RETURN(allocation.tensor.value, node.unsigned_member<std::size_t>("tensor"));
  QEL_ASSIGN_OR_RETURN(allocation.tile, node.unsigned_member<std::uint16_t>("tile"));
  QEL_ASSIGN_OR_RETURN(allocation.address, node.unsigned_member<std::uint32_t>("address"));
  QEL_ASSIGN_OR_RETURN(allocation.size, node.unsigned_member<std::uint32_t>("bytes"));
  QEL_ASSIGN_OR_RETURN(const std::string kind, node.string_member("kind"));
  // The same name table as the writer, so only the three spellings it produces are accepted.
  const auto tag = program_names::kind_named(kind);
  if (!tag) {
    return member_error(node.path.member("kind"),
                        fmt::format("is {:?}, not home, home_alias or exchange_staging", kind));
  }
  // Each kind reads only its own extra member: "source" for a home alias, "phase" for exchange
  // staging, none for home; other members are ignored.
  switch (*tag) {
    case AllocationKind::Tag::Home:
      allocation.kind = AllocationKind::home();
      break;
    case AllocationKind::Tag::HomeAlias: {
      QEL_ASSIGN_OR_RETURN(const std::size_t source, node.unsigned_member<std::size_t>("source"));
      allocation.kind = AllocationKind::home_alias(TensorId{source});
      break;
    }
    case AllocationKind::Tag::ExchangeStaging: {
      QEL_ASSIGN_OR_RETURN(const std::size_t phase, node.unsigned_member<std::size_t>("phase"));
      allocation.kind = AllocationKind::exchange_staging(phase);
      break;
    }
  }
  QEL_ASSIGN_OR_RETURN(allocation.live_from, node.unsigned_member<std::size_t>("live_from"));
  // "live_until" must be present even when unbounded: null, the writer's spelling of an allocation
  // that never ends, becomes ALL_ONES; any other value must be an unsigned number.
  QEL_ASSIGN_OR_RETURN(const Node until, node.member("live_until"));
  if (until.value.is_null()) {
    allocation.live_until = ALL_ONES;
  } else {
    QEL_ASSIGN_OR_RETURN(allocation.live_until, until.as_unsigned<std::size_t>());
  }
  return allocation;
}

Result<ProgramTransfer> read_transfer(const Node& node) {
  ProgramTransfer transfer;
  // All seven members are required and are stored as they are read.
  QEL_ASSIGN_OR_RETURN(transfer.phase, node.unsigned_member<std::size_t>("phase"));
  QEL_ASSIGN_OR_RETURN(transfer.source_tile, node.unsigned_member<std::uint16_t>("source_tile"));
  QEL_ASSIGN_OR_RETURN(transfer.destination_tile, node.unsigned_member<std::uint16_t>("destination_tile"));
  QEL_ASSIGN_OR_RETURN(transfer.tensor.value, node.unsigned_member<std::size_t>("tensor"));
  QEL_ASSIGN_OR_RETURN(transfer.bytes, node.unsigned_member<std::uint32_t>("bytes"));
  QEL_ASSIGN_OR_RETURN(transfer.source_address, node.unsigned_member<std::uint32_t>("source_address"));
  QEL_ASSIGN_OR_RETURN(transfer.landing_address, node.unsigned_member<std::uint32_t>("landing_address"));
  return transfer;
}

// Reads the tile programs against the phases already read.
class StepReader {
 public:
  // The idle row is copied once into a shared vector, so every idle exchange step this reader
  // builds points at the same words instead of holding its own copy.
  StepReader(const std::vector<ProgramPhase>& phases, const exchange::Row& idle_row)
      : phases_(phases),
        idle_row_(std::make_shared<const std::vector<std::uint32_t>>(idle_row.begin(), idle_row.end())) {}

  [[nodiscard]] Result<ProgramTile> read_tile(const Node& node, std::size_t position) const {
    QEL_TRY(check_position(node, "tile", position));
    ProgramTile tile;
    // The check above makes the position equal to the stored "tile" member, so the position is
    // used as the tile number.
    tile.tile = static_cast<std::uint16_t>(position);
    QEL_ASSIGN_OR_RETURN(tile.physical, node.unsigned_member<std::uint16_t>("physical"));
    QEL_ASSIGN_OR_RETURN(tile.steps, node.list_member<LoweredTileStep>(
                                         "steps", [&](const Node& step) { return read_step(step, tile.tile); }));
    return tile;
  }

 private:
  // The phase a step names, which must be of the step's kind.
  [[nodiscard]] Result<const ProgramPhase*> phase_of(const Node& step, bool exchange) const {
    QEL_ASSIGN_OR_RETURN(const std::size_t phase, step.unsigned_member<std::size_t>("phase"));
    // Rejects both an index past the phase list and a phase of the other kind. For example, an
    // exchange step naming a compute phase has as_exchange() null, giving false != true, and
    // fails.
    if (phase >= phases_.size() || (phases_[phase].as_exchange() != nullptr) != exchange) {
      return member_error(step.path.member("phase"), fmt::format("names phase {}, which is no {} phase", phase,
                                                                 exchange ? "exchange" : "compute"));
    }
    // Points into phases_, which must not change while steps are being read.
    return &phases_[phase];
  }

  [[nodiscard]] Result<LoweredTileStep> read_step(const Node& node, std::uint16_t tile) const {
    QEL_ASSIGN_OR_RETURN(const std::string kind, node.string_member("kind"));
    if (kind == "exchange") {
      return read_exchange(node);
    }
    if (kind == "compute") {
      return read_compute(node, tile);
    }
    // An idle compute step carries only its op and phase, with no command.
    if (kind == "idle_compute") {
      QEL_ASSIGN_OR_RETURN(const ProgramPhase* phase, phase_of(node, false));
      QEL_ASSIGN_OR_RETURN(const std::size_t op, node.unsigned_member<std::size_t>("op"));
      return LoweredTileStep::idle_compute(OpId{op}, phase->phase);
    }
    return member_error(node.path.member("kind"), fmt::format("is {:?}, not exchange, compute or idle_compute", kind));
  }

  [[nodiscard]] Result<LoweredTileStep> read_exchange(const Node& node) const {
    QEL_ASSIGN_OR_RETURN(const ProgramPhase* phase, phase_of(node, true));
    QEL_ASSIGN_OR_RETURN(const std::size_t epoch, node.unsigned_member<std::size_t>("epoch"));
    // The epoch must be one the phase itself lists, so a step cannot name an epoch its phase
    // summary lacks.
    if (epoch >= phase->as_exchange()->epochs.size()) {
      return member_error(node.path.member("epoch"), fmt::format("names epoch {} of phase {}, which has {}", epoch,
                                                                 phase->phase, phase->as_exchange()->epochs.size()));
    }
    QEL_ASSIGN_OR_RETURN(const Node idle, node.member("idle"));
    QEL_ASSIGN_OR_RETURN(const bool is_idle, idle.as_bool());
    // An idle step reads no "words" member at all and shares the file's idle row.
    if (is_idle) {
      return LoweredTileStep::exchange(phase->phase, epoch, idle_row_);
    }
    QEL_ASSIGN_OR_RETURN(std::vector<std::uint32_t> words, node.unsigned_list_member<std::uint32_t>("words"));
    // The decode only validates; the decoded events are dropped, and the raw words are what the
    // step keeps.
    if (const auto events = exchange::decode_stream(words); !events) {
      return member_error(node.path.member("words"),
                          fmt::format("is not an exchange stream: {}", events.error().to_string()));
    }
    return LoweredTileStep::exchange(phase->phase, epoch,
                                     std::make_shared<const std::vector<std::uint32_t>>(std::move(words)));
  }

  [[nodiscard]] Result<LoweredTileStep> read_compute(const Node& node, std::uint16_t tile) const {
    QEL_ASSIGN_OR_RETURN(const ProgramPhase* phase, phase_of(node, false));
    LoweredComputeCommand lowered;
    lowered.phase = phase->phase;
    QEL_ASSIGN_OR_RETURN(lowered.op.value, node.unsigned_member<std::size_t>("op"));

    KernelCommand command;
    command.tile = tile;
    QEL_ASSIGN_OR_RETURN(const Node key, node.member("specialization"));
    QEL_ASSIGN_OR_RETURN(command.specialization.operation, key.string_member("operation"));
    QEL_ASSIGN_OR_RETURN(command.specialization.shape, key.unsigned_list_member<std::size_t>("shape"));
    QEL_ASSIGN_OR_RETURN(command.specialization.worker_count, key.unsigned_member<std::uint8_t>("worker_count"));
    QEL_ASSIGN_OR_RETURN(command.specialization.role, key.string_member("role"));
    QEL_ASSIGN_OR_RETURN(command.specialization.alignment, key.unsigned_member<std::uint32_t>("alignment"));
    // The operation is stored twice, once at the step and once in its specialization, and the two
    // must agree.
    QEL_ASSIGN_OR_RETURN(const std::string operation, node.string_member("operation"));
    if (operation != command.specialization.operation) {
      return member_error(node.path.member("operation"), fmt::format("is {:?}, but the specialization names {:?}",
                                                                     operation, command.specialization.operation));
    }
    QEL_ASSIGN_OR_RETURN(command.arguments, node.unsigned_list_member<std::uint32_t>("arguments"));

    QEL_ASSIGN_OR_RETURN(const Node output, node.member("output"));
    QEL_ASSIGN_OR_RETURN(command.output.value, output.unsigned_member<std::size_t>("tensor"));
    QEL_ASSIGN_OR_RETURN(lowered.output_address, output.unsigned_member<std::uint32_t>("address"));
    QEL_ASSIGN_OR_RETURN(const Node inputs, node.member("inputs"));
    QEL_ASSIGN_OR_RETURN(const std::size_t input_count, inputs.array_size());
    // Each input adds a tensor to the command and an address to the lowered step at the same
    // index, keeping the two lists parallel.
    for (std::size_t i = 0; i < input_count; ++i) {
      const Node input = inputs.element(i);
      QEL_ASSIGN_OR_RETURN(const std::size_t tensor, input.unsigned_member<std::size_t>("tensor"));
      QEL_ASSIGN_OR_RETURN(const std::uint32_t address, input.unsigned_member<std::uint32_t>("address"));
      command.inputs.push_back(TensorId{tensor});
      lowered.input_addresses.push_back(address);
    }
    QEL_ASSIGN_OR_RETURN(const Node metadata, node.member("metadata"));
    // items() also walks arrays and scalars, so the type is checked before the metadata is
    // iterated.
    if (!metadata.value.is_object()) {
      return member_error(metadata.path, "is not an object");
    }
    for (const auto& [name, value] : metadata.value.items()) {
      // Every metadata value must be a string; each becomes an entry of the command's metadata
      // under its member name.
      QEL_ASSIGN_OR_RETURN(command.metadata[name], (Node{value, metadata.path.member(name)}.as_string()));
    }
    // The command is wrapped only after every member has been read, so a failure leaves no partly
    // built command.
    lowered.command = make_command(std::move(command));
    return LoweredTileStep::compute(std::move(lowered));
  }

  const std::vector<ProgramPhase>& phases_;
  SharedRow idle_row_;
};

Result<ProgramFile> read_document(const Json& document) {
  // The root has an empty path, so top-level member paths render as bare keys.
  const Node root{document, Path()};
  if (!document.is_object()) {
    return graph_error("program file is not a JSON object");
  }
  QEL_ASSIGN_OR_RETURN(const std::string format, root.string_member("format"));
  if (format != PROGRAM_FILE_FORMAT) {
    return graph_error(fmt::format("unknown program file format {:?}", format));
  }
  ProgramFile file;
  QEL_ASSIGN_OR_RETURN(file.version, root.unsigned_member<std::uint32_t>("version"));
  // Checked before any other member, so a file from a newer or older format fails with the version
  // message, not a member error.
  if (file.version < OLDEST_PROGRAM_FILE_VERSION || file.version > PROGRAM_FILE_VERSION) {
    return graph_error(fmt::format("unsupported program file version {}; this reader reads versions {} to {}",
                                   file.version, OLDEST_PROGRAM_FILE_VERSION, PROGRAM_FILE_VERSION));
  }
  QEL_ASSIGN_OR_RETURN(file.board, root.string_member("board"));
  QEL_ASSIGN_OR_RETURN(const std::uint16_t tile_count, root.unsigned_member<std::uint16_t>("tile_count"));
  QEL_ASSIGN_OR_RETURN(const std::size_t phase_count, root.unsigned_member<std::size_t>("phase_count"));
  QEL_ASSIGN_OR_RETURN(const Node producer, root.member("producer"));
  QEL_ASSIGN_OR_RETURN(file.producer, read_producer(producer));
  QEL_ASSIGN_OR_RETURN(const auto idle_row, root.unsigned_list_member<std::uint32_t>("idle_row"));
  // The row length is checked before std::copy, which writes into the file's fixed row.
  if (idle_row.size() != exchange::ROW_WORDS) {
    return member_error(Path().member("idle_row"),
                        fmt::format("has {} words, not {}", idle_row.size(), exchange::ROW_WORDS));
  }
  std::copy(idle_row.begin(), idle_row.end(), file.idle_row.begin());

  // A version-1 file leaves the tables empty, even if it holds them.
  if (file.version >= 2) {
    QEL_ASSIGN_OR_RETURN(file.tensors, root.list_member<TensorInfo>("tensors", read_tensor));
    QEL_ASSIGN_OR_RETURN(file.allocations, root.list_member<Allocation>("allocations", read_allocation));
    QEL_ASSIGN_OR_RETURN(file.transfers, root.list_member<ProgramTransfer>("transfers", read_transfer));
  }

  // Phases must be read before tiles, because StepReader checks each step against them.
  std::size_t phase = 0;
  QEL_ASSIGN_OR_RETURN(file.phases, root.list_member<ProgramPhase>(
                                        "phases", [&](const Node& entry) { return read_phase(entry, phase++); }));
  // Counted after the list is read, so an error inside an entry is reported before a count
  // mismatch.
  if (file.phases.size() != phase_count) {
    return graph_error(
        fmt::format("program file lists {} phases, but its phase_count is {}", file.phases.size(), phase_count));
  }
  // The reader holds a reference to file.phases, which stays unchanged while the tiles are read.
  const StepReader steps(file.phases, file.idle_row);
  std::size_t tile = 0;
  QEL_ASSIGN_OR_RETURN(file.tiles, root.list_member<ProgramTile>(
                                       "tiles", [&](const Node& entry) { return steps.read_tile(entry, tile++); }));
  if (file.tiles.size() != tile_count) {
    return graph_error(
        fmt::format("program file lists {} tiles, but its tile_count is {}", file.tiles.size(), tile_count));
  }
  return file;
}

}  // namespace

// Parse failures are thrown by the JSON library and become errors here, so callers see only a
// Result. The byte given is the position the parser reports.
Result<ProgramFile> read_program_file(std::string_view text) {
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::parse_error& error) {
    return graph_error(fmt::format("program file is not JSON: syntax error at byte {}", error.byte));
  } catch (const Json::out_of_range&) {
    // A number beyond a double, such as 1e400.
    return graph_error("program file is not JSON: a number is out of range");
  }
  return read_document(document);
}

}  // namespace qel
