// What the program verifier reports: the first way in which a lowered program
// would go wrong on the device, as a record naming its kind, phase, tile,
// tensor and address, or the figures of a program that passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qel/graph.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// Every way a program can fail verification, grouped by the check that finds
// it: the shape of the tile programs, the fabric replay of one epoch, the
// match of deliveries with the schedule's transfers, and the data flow.
enum class ViolationKind : std::uint8_t {
  // The tile programs do not step through the phases in lock-step, name a
  // tile the board lacks, or hold a step that is not whole.
  ProgramShape,
  // A stream does not decode, or holds words outside the send and receive
  // protocols (a continuation without its send, a landing without a select).
  MalformedStream,
  // A receive's words do not advance as the receive protocol does for the
  // number of words it receives.
  ReceiveProtocol,
  // A select names a physical tile that runs no program.
  UnknownSender,
  // A select does not fall at the named sender's send start plus the time to
  // mux between the two tiles.
  SelectTiming,
  // A send's direction does not reach a tile that selects it.
  Direction,
  // A receive takes a different number of words than its send pushes.
  WordCount,
  // A send that no tile receives.
  UnreceivedSend,
  // A landing that spills outside the receive window.
  LandingOutsideWindow,
  // Two landings of one epoch write the same bytes of a tile.
  LandingOverlap,
  // A tile sends bytes that a landing of the same epoch has not finished
  // writing: a relay that forwards before it has received.
  RelayBeforeLanded,
  // A stream does not end at its epoch's horizon.
  Horizon,
  // A transfer of the schedule that no delivery carries.
  MissingDelivery,
  // A delivery that no transfer of its phase asks for.
  UnexpectedDelivery,
  // A delivery lands where its transfer's landing buffer is not.
  LandingAddress,
  // A delivery comes from another tile, or carries another byte count, than
  // the transfer that lands at its address.
  DeliveryMismatch,
  // A delivery reads its bytes where the source tile keeps neither the
  // tensor's storage nor this phase's landing of it.
  SourceAddress,
  // A kernel or a sender reads bytes that were never written.
  UnwrittenRead,
  // A kernel or a sender reads bytes that hold another tensor than the one it
  // names.
  WrongTensorRead,
  // A kernel reads a tensor from storage that is not live at its phase.
  DeadStorageRead,
  // A kernel writes its output outside storage of the output live at its
  // phase.
  OutputNotLive,
  // A write replaces bytes of a tensor whose storage is still live.
  LiveOverwrite,
  // A delivery is overwritten, or the program ends, before anything reads or
  // forwards it.
  UnreadDelivery,
};

[[nodiscard]] constexpr std::string_view qel_enum_name(ViolationKind value) {
  switch (value) {
    case ViolationKind::ProgramShape:
      return "ProgramShape";
    case ViolationKind::MalformedStream:
      return "MalformedStream";
    case ViolationKind::ReceiveProtocol:
      return "ReceiveProtocol";
    case ViolationKind::UnknownSender:
      return "UnknownSender";
    case ViolationKind::SelectTiming:
      return "SelectTiming";
    case ViolationKind::Direction:
      return "Direction";
    case ViolationKind::WordCount:
      return "WordCount";
    case ViolationKind::UnreceivedSend:
      return "UnreceivedSend";
    case ViolationKind::LandingOutsideWindow:
      return "LandingOutsideWindow";
    case ViolationKind::LandingOverlap:
      return "LandingOverlap";
    case ViolationKind::RelayBeforeLanded:
      return "RelayBeforeLanded";
    case ViolationKind::Horizon:
      return "Horizon";
    case ViolationKind::MissingDelivery:
      return "MissingDelivery";
    case ViolationKind::UnexpectedDelivery:
      return "UnexpectedDelivery";
    case ViolationKind::LandingAddress:
      return "LandingAddress";
    case ViolationKind::DeliveryMismatch:
      return "DeliveryMismatch";
    case ViolationKind::SourceAddress:
      return "SourceAddress";
    case ViolationKind::UnwrittenRead:
      return "UnwrittenRead";
    case ViolationKind::WrongTensorRead:
      return "WrongTensorRead";
    case ViolationKind::DeadStorageRead:
      return "DeadStorageRead";
    case ViolationKind::OutputNotLive:
      return "OutputNotLive";
    case ViolationKind::LiveOverwrite:
      return "LiveOverwrite";
    case ViolationKind::UnreadDelivery:
      return "UnreadDelivery";
  }
  return "?";
}

// The first violation found. `phase` is the phase in which the device would
// go wrong; tile, tensor and address are given where the violation concerns
// one. The message is one lower-case line without a final period that names
// all of them.
struct Violation {
  ViolationKind kind{ViolationKind::ProgramShape};
  std::size_t phase{0};
  std::optional<std::uint16_t> tile;
  std::optional<TensorId> tensor;
  std::optional<std::uint32_t> address;
  std::string message;

  bool operator==(const Violation&) const = default;

  // "{kind} in phase {phase}: {message}", the form qelc prints.
  [[nodiscard]] std::string to_string() const;
};

// The figures of a program that passed.
struct VerificationReport {
  std::size_t phases{0};
  // Exchange epochs replayed.
  std::size_t epochs{0};
  // Send instructions (a multicast counts once) and receives replayed.
  std::size_t sends{0};
  std::size_t deliveries{0};
  // Words pushed onto the fabric, a multicast counted once, and words landed,
  // counted per receiver.
  std::uint64_t payload_words{0};
  std::uint64_t delivered_words{0};
  // Instruction words decoded over every stream, entry and return included.
  std::uint64_t stream_words{0};
  // Kernel launches replayed and the inputs whose bytes were traced to the
  // write that put them there.
  std::size_t kernel_launches{0};
  std::size_t kernel_inputs{0};

  bool operator==(const VerificationReport&) const = default;
};

using VerificationResult = std::expected<VerificationReport, Violation>;

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::Violation, "Violation", kind, phase, tile, tensor, address, message);
QEL_DEBUG_FORMAT_NAMED(qel::VerificationReport, "VerificationReport", phases, epochs, sends, deliveries, payload_words,
                       delivered_words, stream_words, kernel_launches, kernel_inputs);
