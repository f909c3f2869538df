// The instruction-stream decoder and the row patchers on any words. The last
// byte picks the operation and the four before it are its operand (for all
// but the stream decoder); the bytes before them are the words of a stream or
// row, little-endian, in order. Every result is checked against what the
// decoder and the patchers promise.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_support.hpp"
#include "qel/exchange/decoder.hpp"
#include "qel/exchange/words.hpp"

namespace {

using qel::exchange::EventKind;
using qel::exchange::Row;
using qel::exchange::StreamEvent;
using qel::fuzz::fault;

std::vector<std::uint32_t> words_of(FuzzedDataProvider& input) {
  const auto bytes = input.ConsumeRemainingBytes<std::uint8_t>();
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t b = 0; b < 4; ++b) {
      words[i] |= std::uint32_t{bytes[4 * i + b]} << (8 * b);
    }
  }
  return words;
}

// A decoded stream: one event per word, framed by entry and return, each
// event starting where the previous one ends.
void check_events(const std::vector<StreamEvent>& events, const std::vector<std::uint32_t>& words) {
  if (events.size() < 2 || events.size() > words.size() || events.front().kind != EventKind::Entry ||
      events.back().kind != EventKind::Return) {
    fault("a decoded stream is not framed by its entry and return words");
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].word != words[i]) {
      fault("a decoded event carries another word than the stream's");
    }
    if (i > 0 && events[i].start_cycle != events[i - 1].end_cycle()) {
      fault("decoded events are not contiguous");
    }
    if (events[i].end_cycle() < events[i].start_cycle) {
      fault("a decoded event wraps past 32 bits of cycles");
    }
  }
}

Row row_of(const std::vector<std::uint32_t>& words) {
  Row row{};
  std::copy_n(words.begin(), std::min(words.size(), row.size()), row.begin());
  return row;
}

void fuzz_stream(FuzzedDataProvider& input) {
  const auto words = words_of(input);
  if (const auto events = qel::exchange::decode_stream(words)) {
    check_events(*events, words);
    if (events->size() != words.size()) {
      fault("a decoded stream lost words");
    }
  }
}

void fuzz_row(Row row) {
  const auto events = qel::exchange::decode_row(row);
  if (events) {
    check_events(*events, std::vector<std::uint32_t>(row.begin(), row.end()));
  }
  (void)qel::exchange::sender_address(row);
  (void)qel::exchange::receiver_address(row);
}

// A patch either does what it says or fails and leaves the row as it was.
template <typename Patch>
void check_patch(const Row& before, Patch&& patch, std::optional<std::uint32_t> (*read_back)(const Row&),
                 std::uint32_t address) {
  Row row = before;
  if (!patch(row, address)) {
    if (row != before) {
      fault("a failed patch changed the row");
    }
    return;
  }
  if (read_back(row) != address) {
    fault("a patched address does not read back");
  }
  if (qel::exchange::decode_row(before).has_value() && !qel::exchange::decode_row(row).has_value()) {
    fault("a patch turned a decodable row into an undecodable one");
  }
}

void check_offset(const Row& before, std::uint32_t cycles) {
  Row row = before;
  if (!qel::exchange::offset_plan(row, cycles)) {
    if (row != before) {
      fault("a failed offset changed the row");
    }
    return;
  }
  const auto old_events = qel::exchange::decode_row(before);
  const auto new_events = qel::exchange::decode_row(row);
  if (!old_events) {
    return;
  }
  if (!new_events) {
    fault("an offset row does not decode", new_events.error().to_string());
  }
  if (new_events->back().start_cycle - old_events->back().start_cycle != cycles) {
    fault("an offset row does not end `cycles` later");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto operation = input.ConsumeIntegralInRange<int>(0, 5);
  if (operation == 0) {
    fuzz_stream(input);
    return 0;
  }
  const auto operand = input.ConsumeIntegral<std::uint32_t>();
  const Row row = row_of(words_of(input));
  switch (operation) {
    case 1:
      fuzz_row(row);
      break;
    case 2:
      check_patch(
          row, [](Row& r, std::uint32_t a) { return qel::exchange::patch_sender_address(r, a).has_value(); },
          qel::exchange::sender_address, operand);
      break;
    case 3:
      check_patch(
          row, [](Row& r, std::uint32_t a) { return qel::exchange::patch_receiver_address(r, a).has_value(); },
          qel::exchange::receiver_address, operand);
      break;
    case 4:
      check_offset(row, operand);
      break;
    default:
      if (const auto finalised = qel::exchange::finalize_point_receiver(row, operand)) {
        fuzz_row(*finalised);
      }
      break;
  }
  return 0;
}
