/*
 * Keeps the template records in the context's `lumets` list and the decoder's own templates in
 * step. state.agreed holds, for each slot, the configuration and package count last agreed on, and
 * context.linked holds the record object last linked there. collect_template_updates turns
 * differences into SlotUpdates with the GIL, and apply_template_updates applies them to the
 * DecoderState under its lock. After decoding, read_package_counts takes the counts together with
 * a clear-epoch ticket under the lock, and write_back_package_counts stores them with the GIL,
 * unless a clear intervened or Python changed a count.
 */
#include "modules/velmora/decoding/template_link.hpp"

#include "modules/drovik/drovik_api.hpp"

namespace sensor::velmora {

namespace {

using core::data_context::copy_configuration;
using core::data_context::package_count;
using core::data_context::same_configuration;
using core::data_context::set_package_count;

constinit glue::Name g_lumets{"lumets"};

}  // namespace

// Only configuration and package count are copied; gathered samples are never part of an
// agreement.
void agree_on(LumetRecord& agreed, const LumetRecord& record) {
  copy_configuration(record, agreed);
  set_package_count(agreed, package_count(record));
}

PyObject* template_object_at(const py::object& lumets, std::size_t i, const drovik::DrovikApi& api) {
  // A `lumets` that is not a list, or that is shorter than i + 1, gives nullptr. So does an item
  // whose exact type is not the Lumet type, because Py_TYPE is compared directly and a subclass
  // does not match.
  if (!PyList_Check(lumets.ptr()) || static_cast<std::size_t>(PyList_GET_SIZE(lumets.ptr())) <= i) return nullptr;
  PyObject* item = PyList_GET_ITEM(lumets.ptr(), static_cast<Py_ssize_t>(i));
  return Py_TYPE(item) == api.lumet_type ? item : nullptr;
}

void collect_template_updates(PyObject* self, SlotUpdates& updates) {
  const drovik::DrovikApi& api = drovik::drovik_api();
  ContextObject& context = context_of(self);
  ContextState& state = state_of(self);
  const py::object lumets = field(self, g_lumets);
  for (std::size_t i = 0; i < kTemplateCount; ++i) {
    SlotUpdate& update = updates[i];
    // Each slot is reset first, so a slot skipped below reports Keep with no count change.
    update.kind = SlotUpdate::Kind::Keep;
    update.count_changed = false;
    PyObject* lumet = template_object_at(lumets, i, api);
    if (lumet == nullptr) continue;
    const LumetRecord& record = *api.record_of(lumet);
    LumetRecord& agreed = state.agreed[i];
    // A different object in the slot means a replacement. linked takes a new reference and
    // Py_XSETREF drops the old one, so the context owns one reference per linked record.
    if (lumet != context.linked[i]) {
      update.kind = SlotUpdate::Kind::Replace;
      Py_INCREF(lumet);
      Py_XSETREF(context.linked[i], lumet);
    } else {
      if (!same_configuration(record, agreed)) update.kind = SlotUpdate::Kind::Configure;
      update.count_changed = package_count(record) != package_count(agreed);
    }
    // An unchanged slot leaves its agreement as it was. Otherwise both the update and the
    // agreement take the record's current configuration and count.
    if (update.kind == SlotUpdate::Kind::Keep && !update.count_changed) continue;
    agree_on(update.fields, record);
    agree_on(agreed, record);
  }
}

void apply_template_updates(core::decoding::DecoderState& state, const SlotUpdates& updates, bool counts_stale) {
  // The cleared count has last_package_counter -1, and the check below uses that value to drop
  // gathered data.
  constexpr core::data_context::PackageCount kCleared{-1, 0, 0};
  for (std::size_t i = 0; i < kTemplateCount; ++i) {
    const SlotUpdate& update = updates[i];
    const auto slot = static_cast<core::decoding::LumetType>(i);
    if (update.kind == SlotUpdate::Kind::Replace) {
      auto fresh = std::make_shared<core::decoding::TemplateState>(update.fields);
      // The replacement starts from the collected fields. If a clear began after collection, those
      // counts predate it, so they are swapped for the cleared value.
      if (counts_stale) set_package_count(*fresh, kCleared);
      state.replace_slot(slot, std::move(fresh));
      continue;
    }
    core::decoding::TemplateState& target = state.slot(slot);
    if (update.kind == SlotUpdate::Kind::Configure) copy_configuration(update.fields, target);
    if (update.count_changed) {
      const core::data_context::PackageCount count = counts_stale ? kCleared : package_count(update.fields);
      set_package_count(target, count);
      // Only a cleared count drops the gathered samples and the reorder list, whether it is the
      // record's own or forced by counts_stale. A count changed to any other value keeps them.
      if (count.last_package_counter == -1) {
        target.channel_samples.clear();
        target.pending.clear();
      }
    }
  }
}

void read_package_counts(const ContextState& context, core::decoding::DecoderState& state, PackageCounts& out) {
  // The epoch ticket is taken together with the counts, so the write-back can tell whether a clear
  // began after this read.
  out.clear_epoch = context.clear_epoch.ticket();
  for (std::size_t i = 0; i < kTemplateCount; ++i) {
    out.counts[i] = package_count(state.slot(static_cast<core::decoding::LumetType>(i)));
  }
}

void write_back_package_counts(PyObject* self, const PackageCounts& counts) {
  ContextState& state = state_of(self);
  // A ticket that is no longer current means these counts predate a clear, so not one slot is
  // written.
  if (!state.clear_epoch.current(counts.clear_epoch)) return;
  const drovik::DrovikApi& api = drovik::drovik_api();
  ContextObject& context = context_of(self);
  const py::object lumets = field(self, g_lumets);
  for (std::size_t i = 0; i < kTemplateCount; ++i) {
    PyObject* lumet = template_object_at(lumets, i, api);
    // A slot whose record was swapped since the last link is skipped; the new record is linked
    // from its own fields at the next burst.
    if (lumet == nullptr || lumet != context.linked[i]) continue;
    LumetRecord& record = *api.record_of(lumet);
    LumetRecord& agreed = state.agreed[i];
    if (package_count(record) != package_count(agreed)) continue;  // Python's change wins; it goes in next burst
    set_package_count(record, counts.counts[i]);
    set_package_count(agreed, counts.counts[i]);
  }
}

void clear_template_records(PyObject* self) {
  const drovik::DrovikApi& api = drovik::drovik_api();
  ContextObject& context = context_of(self);
  ContextState& state = state_of(self);
  const py::object lumets = field(self, g_lumets);
  for (std::size_t i = 0; i < kTemplateCount; ++i) {
    PyObject* lumet = template_object_at(lumets, i, api);
    if (lumet == nullptr) continue;
    // A failing clear raises with the Python error set, and the slots cleared before it stay
    // cleared.
    if (api.clear_lumet(lumet) < 0) throw py::error_already_set();
    // The decoder's copy is cleared under its lock right after; a replaced record is linked at the next burst.
    if (lumet == context.linked[i]) agree_on(state.agreed[i], *api.record_of(lumet));
  }
}

void link_template_records(PyObject* self, const py::list& lumets) {
  const drovik::DrovikApi& api = drovik::drovik_api();
  ContextObject& context = context_of(self);
  ContextState& state = state_of(self);
  for (std::size_t i = 0; i < kTemplateCount; ++i) {
    // The caller must put a Lumet in every slot: lumets[i] and record_of are used here without the
    // checks that template_object_at makes.
    PyObject* lumet = lumets[i].ptr();
    Py_INCREF(lumet);
    Py_XSETREF(context.linked[i], lumet);
    agree_on(state.agreed[i], *api.record_of(lumet));
  }
}

}  // namespace sensor::velmora
