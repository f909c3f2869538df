/*
 * Moves an FP16 matrix held as C16 blocks or A16 row shards into new A16 row shards, one shard per
 * tile in row order, placed in caller-given SRAM arenas. Each entry point cuts its sources into
 * column pieces sized for one exchange transfer. The general entry validates them and runs
 * ReblockPlanner::plan, which allocates each shard's memory and lists the row fragments it takes
 * from each piece. Only after planning succeeds does append_passes write to the schedule. It gives
 * each shard a fresh tensor and allocation, then emits operator passes until every fragment is
 * copied, staging remote fragments through the exchange window and deferring those that do not fit
 * to a later pass.
 */
#include "qel/rowwise/reblock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <tuple>
#include <utility>

#include "qel/compose/fresh_tensors.hpp"
#include "qel/compose/kernel_command.hpp"
#include "qel/compose/memory_forms.hpp"
#include "qel/compose/operator_pass.hpp"
#include "qel/exchange/error.hpp"
#include "qel/gemm/reblock_arguments.hpp"
#include "qel/layout/partition.hpp"
#include "qel/layout/storage.hpp"
#include "qel/memory/live_occupancy.hpp"
#include "qel/memory/search.hpp"
#include "qel/support/internal_error.hpp"
#include "qel/support/rounding.hpp"

namespace qel {
namespace {

// Alignment in bytes that arenas_usable demands of every arena base, that each destination shard's
// allocation gets, and that every reblock kernel launch declares.
constexpr std::uint32_t REBLOCK_ALIGNMENT = 8;
// Bound on a piece's row_start + rows; it keeps the matrix height, and so every shard's first row
// and row count, within the uint16 casts in plan.
constexpr std::uint16_t LARGEST_ROW_END = 0xFFFF;
// C16 pieces keep whole 64-column groups where a transfer allows.
constexpr std::uint32_t C16_PIECE_PANELS = 4;
// The C16 entry accepts only matrix widths that are multiples of this count.
constexpr std::uint16_t C16_MATRIX_COLUMNS = 64;

constexpr const char* C16_ENTRY_MESSAGE =
    "C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM";
constexpr const char* A16_ENTRY_MESSAGE =
    "A16 row reblocking requires consistent 16-column panels, a row block size, and aligned SRAM";
constexpr const char* GENERAL_MESSAGE =
    "row reblocking requires source pieces on the schedule's tiles, a row block size, and SRAM";
constexpr const char* PANEL_MESSAGE = "C16 reblocking requires source blocks divisible into 16-column panels";
// Reported when the matrix needs more row shards than the schedule has tiles, since plan places
// shard i on tile i.
constexpr const char* TILES_MESSAGE = "C16 row reblocking needs more destination tiles";

// A kernel's operation name and the role string recorded with each launch.
struct ReblockKernel {
  const char* operation;
  const char* role;
};
// Picks the copy kernel by source layout; the trailing empty pair is returned only for a value
// that is neither enumerator.
constexpr ReblockKernel kernel_of(ReblockSourceLayout layout) {
  switch (layout) {
    case ReblockSourceLayout::A16:
      return {"reblock_f16_a16_to_a16", "A16 row-shard transition"};
    case ReblockSourceLayout::C16:
      return {"reblock_f16_c16_to_a16", "C16 to A16 row reblocking"};
  }
  return {"", ""};
}

// Arenas are usable when there is at least one, and each starts on a REBLOCK_ALIGNMENT boundary
// with a limit above its base; a base of 0x104 fails, as 0x104 % 8 is 4.
bool arenas_usable(std::span<const MemoryArena> arenas) {
  return !arenas.empty() && std::ranges::all_of(arenas, [](const MemoryArena& arena) {
    return arena.base % REBLOCK_ALIGNMENT == 0 && arena.base < arena.limit;
  });
}

// One destination shard's rows out of one piece.
struct Fragment {
  // Index into the pieces span that both the planner and append_passes receive.
  std::size_t piece{0};
  std::uint16_t source_offset{0};       // from the piece's first row
  std::uint16_t destination_offset{0};  // from the shard's first row
  // Rows copied; never zero, as plan keeps only non-empty intersections.
  std::uint16_t rows{0};
  std::uint32_t span{0};  // bytes from the first row in the first panel to the last row in the last panel
  // Kernel argument words filled in by ReblockPlanner::complete; zero until then.
  std::array<std::uint32_t, 3> arguments{};
};

// One planned row shard, still without a tensor id until append_passes assigns one.
struct Destination {
  RowShardPlacement shard;
  std::vector<Fragment> fragments;  // in the order the passes take them
};

// Plans the destinations without touching the schedule.
class ReblockPlanner {
 public:
  ReblockPlanner(const Schedule& schedule, std::span<const ReblockSource> pieces, std::uint16_t columns,
                 std::span<const MemoryArena> arenas)
      : schedule_(schedule), pieces_(pieces), columns_(columns), arenas_(arenas.begin(), arenas.end()) {}

  // Cuts the matrix into ceil(rows / row_block_dimension) shards, shard i on tile i, then
  // allocates A16 storage for each and collects the fragments that fill it. The height is the
  // furthest row end of any piece, so rows that no piece reaches make coverage fail. For example,
  // 100 rows with a row block of 32 give 4 shards, whose ranges come from balanced_partition over
  // all 100 rows rather than from fixed 32-row blocks.
  Result<std::vector<Destination>> plan(std::uint16_t row_block_dimension) {
    std::size_t matrix_rows = 0;
    for (const ReblockSource& piece : pieces_) {
      matrix_rows = std::max<std::size_t>(matrix_rows, std::size_t{piece.row_start} + piece.rows);
    }
    const std::size_t shards = ceil_div(matrix_rows, row_block_dimension);
    if (shards > schedule_.tile_count) {
      return graph_error(TILES_MESSAGE);
    }
    // Takes what each tile still holds from phase phases.size() + 1 on, the phase append_passes
    // later gives the shards as live_from. The range runs from the lowest arena base to the
    // highest arena limit.
    TileOccupancy occupied = occupied_from_phase(schedule_, schedule_.phases.size() + 1,
                                                 std::ranges::min(arenas_, {}, &MemoryArena::base).base,
                                                 std::ranges::max(arenas_, {}, &MemoryArena::limit).limit);

    // Pieces by first row; `active` holds those that may still overlap a
    // shard, so the sweep costs the overlaps, not shards x pieces.
    std::vector<std::size_t> by_row(pieces_.size());
    for (std::size_t i = 0; i < by_row.size(); ++i) {
      by_row[i] = i;
    }
    // Stable, so pieces sharing a first row keep their source order.
    std::ranges::stable_sort(by_row, {}, [&](std::size_t i) { return pieces_[i].row_start; });
    std::vector<std::size_t> active;
    std::size_t next = 0;

    std::vector<Destination> destinations(shards);
    for (std::size_t i = 0; i < shards; ++i) {
      const PartitionRange range = balanced_partition(matrix_rows, shards, i);
      // These narrowings hold because the entry check caps row ends at LARGEST_ROW_END and there
      // are never more shards than tile_count.
      const auto first = static_cast<std::uint16_t>(range.start);
      const auto rows = static_cast<std::uint16_t>(range.count);
      const auto tile = static_cast<std::uint16_t>(i);
      const std::uint32_t bytes = storage_bytes(StorageLayout::A16, rows, columns_);
      // Each tile receives at most one shard, so occupied[tile] need not be updated after this
      // allocation; a failed allocation ends the whole plan.
      QEL_ASSIGN_OR_RETURN(const std::uint32_t address,
                           allocate_from_occupied_arenas(occupied[tile], bytes, arenas_, REBLOCK_ALIGNMENT));
      Destination& destination = destinations[i];
      // The tensor stays empty because planning leaves the schedule untouched; append_passes fills
      // it in.
      destination.shard = RowShardPlacement{.tile = tile,
                                            .row_start = first,
                                            .rows = rows,
                                            .columns = columns_,
                                            .tensor = TensorId{},
                                            .address = address};

      const std::size_t end = range.start + range.count;
      // Admits every piece that starts before this shard ends. Shards are visited in increasing
      // row order, so the pieces still unread start at or after this shard's end.
      while (next < by_row.size() && pieces_[by_row[next]].row_start < end) {
        active.push_back(by_row[next++]);
      }
      // Drops pieces that end at or before this shard's first row; every later shard starts even
      // further down, so these pieces can never overlap again.
      std::erase_if(active,
                    [&](std::size_t p) { return std::size_t{pieces_[p].row_start} + pieces_[p].rows <= range.start; });
      // Puts the candidates back in source-index order before fragments are built, so the column
      // sort below breaks ties the same way each time.
      std::ranges::sort(active);  // source order
      for (const std::size_t p : active) {
        const ReblockSource& piece = pieces_[p];
        const std::size_t from = std::max<std::size_t>(range.start, piece.row_start);
        const std::size_t to = std::min<std::size_t>(end, std::size_t{piece.row_start} + piece.rows);
        // Skips empty overlaps, such as a zero-row piece admitted by its row_start.
        if (from < to) {
          destination.fragments.push_back(Fragment{.piece = p,
                                                   .source_offset = static_cast<std::uint16_t>(from - piece.row_start),
                                                   .destination_offset = static_cast<std::uint16_t>(from - range.start),
                                                   .rows = static_cast<std::uint16_t>(to - from)});
        }
      }
      // Orders fragments by column start, then by the absolute source row they begin at, then by
      // piece index; append_passes emits them in this order.
      std::ranges::sort(destination.fragments, {}, [&](const Fragment& f) {
        return std::tuple(pieces_[f.piece].column_start, pieces_[f.piece].row_start + f.source_offset, f.piece);
      });
      if (!covers_exactly(destination)) {
        return graph_error(
            fmt::format("C16 row shard {}..{} has incomplete source coverage", range.start, range.start + range.count));
      }
      // Spans and arguments are computed only after coverage passes, so a transfer-size error is
      // raised only for a shard whose coverage is already complete.
      for (Fragment& fragment : destination.fragments) {
        QEL_TRY(complete(fragment, destination.shard));
      }
    }
    return destinations;
  }

 private:
  // Whether every 16-column panel of the shard receives each of its rows
  // from exactly one fragment, and no fragment reaches past the matrix's
  // columns. Equal areas alone would pass two pieces over the same columns
  // while other columns are never written.
  bool covers_exactly(const Destination& destination) {
    // Counts panels across the full matrix width, so panels that no fragment reaches are still
    // checked and fail.
    const std::uint32_t panels = columns_ / panel_columns(StorageLayout::A16);
    cover_.clear();
    for (const Fragment& fragment : destination.fragments) {
      const ReblockSource& piece = pieces_[fragment.piece];
      // Rejects a piece whose columns run past the matrix width; this also keeps every panel index
      // below panels.
      if (std::uint32_t{piece.column_start} + piece.columns > columns_) {
        return false;
      }
      const std::uint32_t first_panel = piece.column_start / panel_columns(StorageLayout::A16);
      const std::uint32_t end_panel = first_panel + piece.columns / panel_columns(StorageLayout::A16);
      for (std::uint32_t panel = first_panel; panel < end_panel; ++panel) {
        // One interval per panel that the fragment's piece spans, in rows relative to the shard.
        cover_.emplace_back(panel, fragment.destination_offset, fragment.destination_offset + fragment.rows);
      }
    }
    // Sorting groups each panel's intervals together in row order, ready for the single merged
    // walk below.
    std::ranges::sort(cover_);
    std::size_t k = 0;
    for (std::uint32_t panel = 0; panel < panels; ++panel) {
      std::uint32_t covered = 0;
      for (; k < cover_.size() && std::get<0>(cover_[k]) == panel; ++k) {
        // Each interval must begin where the previous one ended, starting at row 0. For a 10-row
        // shard, [0,6) then [6,10) passes, [0,6) then [4,10) fails on the overlap, and [0,6) then
        // [7,10) fails on the gap.
        if (std::get<1>(cover_[k]) != covered) {
          return false;
        }
        covered = std::get<2>(cover_[k]);
      }
      // The last interval must reach the shard's height, or the panel's bottom rows are never
      // written.
      if (covered != destination.shard.rows) {
        return false;
      }
    }
    return true;
  }

  // The fragment's span and argument words.
  Status complete(Fragment& fragment, const RowShardPlacement& shard) const {
    const ReblockSource& piece = pieces_[fragment.piece];
    // Counts the panels of the whole piece, since a fragment takes every column of its piece.
    const std::uint32_t panels = piece.columns / panel_columns(StorageLayout::A16);
    fragment.span = panel_span_bytes(piece.rows, panels, fragment.rows);
    // Only remote fragments cross the exchange, so a local copy may exceed MAX_TRANSFER_BYTES.
    if (piece.tile != shard.tile && fragment.span > exchange::MAX_TRANSFER_BYTES) {
      return memory_error(fmt::format("row-shard fragment requires {} exchange bytes", fragment.span));
    }
    // Packs the row heights of the source and destination storage into one word; a failing pack
    // ends planning with its error.
    QEL_ASSIGN_OR_RETURN(fragment.arguments[0], pack_reblock_row_pair(piece.rows, shard.rows));
    QEL_ASSIGN_OR_RETURN(fragment.arguments[1], pack_reblock_row_pair(0, fragment.destination_offset));
    // The low 16 bits hold the copied rows and the bits above them hold the panel count.
    fragment.arguments[2] = std::uint32_t{fragment.rows} | (panels << 16U);
    return {};
  }

  // Only read during planning; the planner never writes to the schedule.
  const Schedule& schedule_;
  std::span<const ReblockSource> pieces_;
  std::uint16_t columns_;
  // Held as its own vector, so the planner does not keep the caller's span.
  std::vector<MemoryArena> arenas_;
  // Scratch storage that covers_exactly reuses for every shard, clearing it at the start of each
  // call.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> cover_;  // panel, first row, end row
};

// Records the destinations in the schedule and runs the passes.
std::vector<RowShardPlacement> append_passes(Schedule& schedule, std::span<const ReblockSource> pieces,
                                             std::vector<Destination>& destinations) {
  // Fresh tensor ids follow the schedule's existing ones, for the shards and for every view alias.
  FreshTensors fresh = FreshTensors::after(schedule);
  // The same phase that ReblockPlanner::plan used for occupancy, so shard allocations match the
  // memory found free there.
  const std::size_t shards_live_from = schedule.phases.size() + 1;
  std::size_t fragments = 0;
  for (const Destination& destination : destinations) {
    fragments += destination.fragments.size();
  }
  // Room for one allocation per shard and two per fragment, one for each add_home_alias view.
  schedule.allocations.reserve(schedule.allocations.size() + destinations.size() + 2 * fragments);
  std::vector<RowShardPlacement> shards;
  shards.reserve(destinations.size());
  for (Destination& destination : destinations) {
    RowShardPlacement& shard = destination.shard;
    shard.tensor = fresh.take();
    schedule.allocations.push_back(
        home_allocation(shard.tensor, {.tile = shard.tile,
                                       .address = shard.address,
                                       .size = storage_bytes(StorageLayout::A16, shard.rows, shard.columns),
                                       .live_from = shards_live_from,
                                       .live_until = ALL_ONES}));
    shards.push_back(shard);
  }

  // done[d] counts the fragments of destination d already launched. It persists across passes, so
  // each pass resumes where the last one stopped.
  std::vector<std::size_t> done(destinations.size(), 0);
  ExchangeStagingCursors cursors(schedule.tile_count);
  bool work_left = std::ranges::any_of(destinations, [](const Destination& d) { return !d.fragments.empty(); });
  // Each iteration builds and appends one operator pass; the loop ends once a pass leaves no
  // fragment behind.
  while (work_left) {
    OperatorPass pass(schedule);
    // Staging space belongs to one pass, so every pass starts with empty cursors.
    cursors.reset();
    work_left = false;
    for (std::size_t d = 0; d < destinations.size(); ++d) {
      const RowShardPlacement& shard = destinations[d].shard;
      const std::vector<Fragment>& fragments = destinations[d].fragments;
      for (; done[d] < fragments.size(); ++done[d]) {
        const Fragment& fragment = fragments[done[d]];
        const ReblockSource& piece = pieces[fragment.piece];
        const bool remote = piece.tile != shard.tile;
        std::uint32_t staging_address = 0;
        // Only a fragment from another tile needs staging space on the shard's tile. Each shard
        // has a tile of its own, so a full window there holds back only that shard.
        if (remote) {
          const auto staged = cursors.stage(shard.tile, fragment.span);
          if (!staged) {
            // The window is full: this fragment and the rest of the shard's
            // wait for the next pass.
            break;
          }
          staging_address = *staged;
        }
        // View of the fragment's source rows, starting source_offset rows into the piece and span
        // bytes long, live across this pass's exchange and compute phases.
        const TensorId source_view = add_home_alias(
            schedule, fresh, piece.tensor,
            {.tile = piece.tile,
             .address =
                 add_or_abort(piece.address, element_offset(StorageLayout::A16, piece.rows, fragment.source_offset, 0),
                              "reblock source view address"),
             .size = fragment.span,
             .live_from = pass.exchange_phase(),
             .live_until = pass.compute_phase() + 1});
        if (remote) {
          pass.send(Transfer{.source_tile = piece.tile,
                             .destination_tile = shard.tile,
                             .tensor = source_view,
                             .bytes = fragment.span,
                             .staging_address = staging_address});
        }
        // View of the shard columns this piece fills, covering every shard row, live only during
        // this pass's compute phase.
        const TensorId destination_view = add_home_alias(
            schedule, fresh, shard.tensor,
            {.tile = shard.tile,
             .address = shard.address + element_offset(StorageLayout::A16, shard.rows, 0, piece.column_start),
             .size = storage_bytes(StorageLayout::A16, shard.rows, piece.columns),
             .live_from = pass.compute_phase(),
             .live_until = pass.compute_phase() + 1});
        // The kernel and role follow each piece's layout, so one pass can mix C16 and A16 sources
        // given to the general entry.
        const ReblockKernel kernel = kernel_of(piece.layout);
        pass.launch(CommandBuilder(shard.tile, kernel.operation)
                        .output(destination_view)
                        .inputs({source_view, source_view})
                        .arguments({fragment.arguments.begin(), fragment.arguments.end()})
                        .shape({piece.rows, shard.rows, fragment.rows})
                        .worker_count(1)
                        .role(kernel.role)
                        .alignment(REBLOCK_ALIGNMENT)
                        .metadata("column_start", piece.column_start)
                        .metadata("copy_rows", fragment.rows)
                        .metadata("label", "reblock GEMM output rows")
                        .metadata("row_start", piece.row_start)
                        .share());
      }
      // A shard that stopped early keeps the loop going for another pass.
      work_left = work_left || done[d] < fragments.size();
    }
    pass.append_to(schedule);
  }
  return shards;
}

// Every block or row shard (which starts at column 0) cut into pieces.
template <typename Item>
std::vector<ReblockSource> cut_sources(std::span<const Item> items, ReblockSourceLayout layout) {
  std::vector<ReblockSource> pieces;
  pieces.reserve(items.size());
  for (const Item& item : items) {
    ReblockSource source{.tensor = item.tensor,
                         .tile = item.tile,
                         .address = item.address,
                         .row_start = item.row_start,
                         .rows = item.rows,
                         .column_start = 0,
                         .columns = item.columns,
                         .layout = layout};
    // Only item types with a column_start member supply one; others keep column 0.
    if constexpr (requires { item.column_start; }) {
      source.column_start = item.column_start;
    }
    std::ranges::move(cut_reblock_source(source), std::back_inserter(pieces));
  }
  return pieces;
}

}  // namespace

// Splits a source by columns into pieces of whole panels, each sized so its rows fit one exchange
// transfer, and points each piece at its columns inside the source's storage.
std::vector<ReblockSource> cut_reblock_source(const ReblockSource& source) {
  const std::uint32_t total_panels = source.columns / panel_columns(StorageLayout::A16);
  std::uint32_t panels = total_panels;
  // A zero-row source takes every whole panel in its first piece.
  if (source.rows != 0) {
    // Panels per piece is the transfer budget divided by the bytes one panel takes over the
    // source's rows, with a minimum of one panel.
    panels = std::max<std::uint32_t>(exchange::MAX_TRANSFER_BYTES / (std::uint32_t{source.rows} * PANEL_ROW_BYTES), 1);
    // Once at least C16_PIECE_PANELS panels fit, C16 pieces round down to a multiple of it: a
    // budget of 7 panels gives 4, and 9 gives 8.
    if (source.layout == ReblockSourceLayout::C16 && panels >= C16_PIECE_PANELS) {
      panels -= panels % C16_PIECE_PANELS;
    }
  }
  panels = std::min(panels, total_panels);
  std::vector<ReblockSource> pieces;
  // A source narrower than one panel is passed on uncut.
  if (panels == 0) {
    pieces.push_back(source);
    return pieces;
  }
  const std::uint32_t width = panels * panel_columns(StorageLayout::A16);
  pieces.reserve(ceil_div(source.columns, width));
  // For example, 256 columns cut at 4 panels of 16 give pieces at offsets 0, 64, 128 and 192; the
  // last piece is narrower when the columns do not divide evenly.
  for (std::uint32_t offset = 0; offset < source.columns; offset += width) {
    ReblockSource piece = source;
    piece.column_start = static_cast<std::uint16_t>(source.column_start + offset);
    piece.columns = static_cast<std::uint16_t>(std::min(width, source.columns - offset));
    // The address of the piece's first column inside the source, with the sum checked by
    // add_or_abort.
    piece.address = add_or_abort(source.address, element_offset(StorageLayout::A16, source.rows, 0, offset),
                                 "reblock piece address");
    pieces.push_back(piece);
  }
  return pieces;
}

// Checks the C16 blocks and the matrix width, cuts each block into pieces from its column_start,
// and hands the pieces to the general entry.
Result<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas) {
  const bool valid =
      !source.empty() && columns != 0 && columns % C16_MATRIX_COLUMNS == 0 && row_block_dimension != 0 &&
      arenas_usable(arenas) &&
      std::ranges::all_of(source, [&](const BlockPlacement& block) { return block.tile < schedule.tile_count; });
  if (!valid) {
    return graph_error(C16_ENTRY_MESSAGE);
  }
  const std::vector<ReblockSource> pieces = cut_sources(source, ReblockSourceLayout::C16);
  return append_to_a16_row_shards_reblocked_in_arenas(schedule, pieces, columns, row_block_dimension, arenas);
}

Result<std::vector<RowShardPlacement>> append_a16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> source, std::uint16_t row_block_dimension,
    std::span<const MemoryArena> arenas) {
  // An empty source is refused, either here or by the general entry's non-empty check.
  const std::uint16_t columns = source.empty() ? 0 : source.front().columns;
  const bool valid = whole_panels(StorageLayout::A16, columns) && row_block_dimension != 0 && arenas_usable(arenas) &&
                     std::ranges::all_of(source, [&](const RowShardPlacement& shard) {
                       // Every shard must share the first shard's width and hold at least one row.
                       return shard.rows != 0 && shard.columns == columns && shard.tile < schedule.tile_count;
                     });
  if (!valid) {
    return graph_error(A16_ENTRY_MESSAGE);
  }
  const std::vector<ReblockSource> pieces = cut_sources(source, ReblockSourceLayout::A16);
  return append_to_a16_row_shards_reblocked_in_arenas(schedule, pieces, columns, row_block_dimension, arenas);
}

// Validation runs before planning and planning runs before append_passes, the only step that
// writes to the schedule, so any error returned leaves the schedule unchanged.
Result<std::vector<RowShardPlacement>> append_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const ReblockSource> source, std::uint16_t columns, std::uint16_t row_block_dimension,
    std::span<const MemoryArena> arenas) {
  const bool valid =
      !source.empty() && row_block_dimension != 0 && whole_panels(StorageLayout::A16, columns) && !arenas.empty() &&
      std::ranges::all_of(source, [&](const ReblockSource& piece) {
        return piece.tile < schedule.tile_count && std::uint32_t{piece.row_start} + piece.rows <= LARGEST_ROW_END;
      });
  if (!valid) {
    return graph_error(GENERAL_MESSAGE);
  }
  QEL_TRY(refuse_exchange_window_arenas(arenas));
  // Every piece must start and end on panel boundaries, because covers_exactly and the kernel
  // arguments count whole panels.
  const bool whole_panel_pieces = std::ranges::all_of(source, [](const ReblockSource& piece) {
    return whole_panels(StorageLayout::A16, piece.columns) &&
           piece.column_start % panel_columns(StorageLayout::A16) == 0;
  });
  if (!whole_panel_pieces) {
    return graph_error(PANEL_MESSAGE);
  }
  ReblockPlanner planner(schedule, source, columns, arenas);
  QEL_ASSIGN_OR_RETURN(std::vector<Destination> destinations, planner.plan(row_block_dimension));
  return append_passes(schedule, source, destinations);
}

}  // namespace qel
