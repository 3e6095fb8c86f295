// How the template records that Python sees (sensor.drovik.Lumet objects in
// the context's `lumets` list, keeping their identity) and the decoder's own
// templates stay in step.
//
// The decoder keeps its own copy of each template (configuration, package
// count, gathered samples and reorder list) so that it decodes without the
// GIL. At the start of every burst, with the GIL, each slot of `lumets` is
// compared with what the two sides last agreed on:
// - another object in the slot (a configuration step stored a new record):
//   the decoder's template is replaced by one made from it, with no samples;
// - changed configuration fields (`ctx.lumets[i].sampleRate = 250`): they are
//   copied in, the gathered samples stay;
// - a changed package count (a `clear()` of the record): it is copied in, and a
//   cleared record drops the gathered samples and reorder list too.
// While a configuration is staged or committed (config_commits.hpp), the
// committed one is compared instead, and only at its point of the stream.
// After the burst the decoder's package counts are written back into the
// records, unless Python changed them meanwhile or the context was cleared.
// The samples gathered for the next outgoing record stay in the decoder; a
// template record's channelSamples stays empty.
#pragma once

#include <array>
#include <cstdint>

#include "modules/drovik/drovik_api.hpp"
#include "modules/velmora/context.hpp"
#include "core/data_context/template_sync.hpp"

namespace sensor::velmora {

struct SlotUpdate {
  enum class Kind { Keep, Configure, Replace };
  Kind kind = Kind::Keep;
  bool count_changed = false;
  LumetRecord fields;  // configuration and package count only
};
using SlotUpdates = std::array<SlotUpdate, kTemplateCount>;

struct PackageCounts {
  std::array<core::data_context::PackageCount, kTemplateCount> counts;
  core::data_context::ClearEpoch::Ticket clear_epoch = 0;  // as the counts were read
};

// The Lumet in slot i of a `lumets` list (borrowed), or nullptr when that is no Lumet.
PyObject* template_object_at(const py::object& lumets, std::size_t i, const drovik::DrovikApi& api);

// GIL: what changed in `lumets` since the last agreement; records the new agreement.
void collect_template_updates(PyObject* self, SlotUpdates& updates);
// `agreed` made the configuration and package count of `record`.
void agree_on(LumetRecord& agreed, const LumetRecord& record);
// Decoder lock held. `counts_stale`: a clear() began after the updates were
// collected, so their package counts are from before it: the slots they touch
// start cleared instead.
void apply_template_updates(core::decoding::DecoderState& state, const SlotUpdates& updates, bool counts_stale);
// Decoder lock held.
void read_package_counts(const ContextState& context, core::decoding::DecoderState& state, PackageCounts& out);
// GIL. Nothing is written while a clear() runs or after one that began since the counts were read.
void write_back_package_counts(PyObject* self, const PackageCounts& counts);
// GIL: the records in `lumets` cleared as clear() does, and agreed on as cleared.
void clear_template_records(PyObject* self);
// GIL, at construction: the fresh records agreed on as they are.
void link_template_records(PyObject* self, const py::list& lumets);

}  // namespace sensor::velmora
