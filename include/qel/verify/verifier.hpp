// The program verifier: proves a lowered program from the device's side,
// starting from the encoded words rather than from what the lowering meant.
//
// For every exchange epoch it replays the fabric (fabric_replay.hpp); it
// matches the replayed deliveries one to one with the transfers of the phase
// (source and destination tile, bytes, landing address, and a source address
// where the source tile keeps the tensor: its storage per the allocation
// table, or this phase's landing of it on a relay); and it follows the data
// through the whole program, tile by tile and phase by phase: what the loader
// places before the first phase, what each delivery lands, what each kernel
// writes, so that every kernel input and every send reads bytes of the tensor
// it names, no write replaces a tensor whose storage is still live, and every
// delivery is read or forwarded before it is overwritten or the program ends.
//
// The data flow knows these rules of the device and the loader:
//   - the loader writes, before the first phase, every home allocation (or
//     alias) that is live from phase 0 and every allocation of a tensor whose
//     role is input or weight; an output is never loaded; two tensors it
//     places may not share bytes;
//   - a delivery lands its bytes when its receive ends; a send reads its
//     bytes when it starts;
//   - a kernel reads its inputs at the given addresses, each as far as the
//     write that put its first byte there reaches, then writes its output over
//     the whole allocation at its output address (of the allocations that
//     start there, the one live in its phase: scratch is given again for each
//     phase that uses it); a tile runs its commands of a phase in order;
//   - a kernel whose contract reads past an input it names reads those bytes
//     too, and they must hold one tensor, written and readable: the layer
//     norms ("layer_norm_affine_f16", "add_layer_norm_affine_f16") read beta,
//     `columns` (argument word 1) FP16 values, right after gamma;
//   - an alias names its source's bytes; a tensor that nothing ever writes on
//     a tile may be read there as a view of whatever its allocation covers
//     (a block evacuated from inside an accumulator is sent that way);
//   - storage is live over [live_from, live_until) for writes and reads of
//     home storage, landing buffers are read over (live_from, live_until], and
//     an allocation with the empty lifetime [c, c) is scratch within compute
//     phase c;
//   - a delivery counts as read at the end of the program when its landing
//     lies in storage of its tensor that is live to the end (the loader reads
//     it).
// Known limits: it does not know how many bytes a kernel reads, only where
// its inputs start (and the trailing bytes above); it does not model what
// kernels compute.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qel/exchange/topology.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/program/program_file.hpp"
#include "qel/schedule.hpp"
#include "qel/verify/fabric_replay.hpp"
#include "qel/verify/violation.hpp"

namespace qel {

// Verifies a program file as a loader would run it on `topology`. The file's
// transfer table states the addresses each delivery must use; its allocation
// table and tensor roles drive the data flow. A version-1 file, which has no
// tables, can only have its streams replayed: every send must still be
// received, but no delivery is matched or followed.
[[nodiscard]] VerificationResult verify_program_file(const ProgramFile& file, const exchange::Topology& topology);

// Verifies `lowered`, the lowering of `schedule` on `topology`, against the
// schedule itself: the landing addresses come from the transfers' own staging
// addresses or the schedule's landing buffers, never from the rows. `tensors`
// gives roles to tensors the loader writes or reads, as a program file would.
[[nodiscard]] VerificationResult verify_lowered_schedule(const Schedule& schedule, const LoweredSchedule& lowered,
                                                         const exchange::Topology& topology,
                                                         const TensorTable& tensors = {});

}  // namespace qel
