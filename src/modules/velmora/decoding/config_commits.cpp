/*
 * Takes snapshots of the template slots' configuration and ties each to a point in the raw queue,
 * so that the decoder applies a configuration only to items queued after it. Each snapshot owns a
 * reference to every Lumet it saw, released by release_snapshot. begin_config_staging commits at
 * position 0 and counts a staging level, commit_config commits after the items now waiting, and
 * note_raw_taken moves positions on as the decoder takes items. collect_committed_updates then
 * turns a snapshot into per-slot updates against the records linked into the context and the
 * configuration both sides agreed on.
 */
#include "modules/velmora/decoding/config_commits.hpp"

#include <utility>

#include "core/data_context/template_sync.hpp"
#include "modules/drovik/drovik_api.hpp"
#include "modules/velmora/context_fields.hpp"

namespace sensor::velmora {

namespace {

namespace dc = core::data_context;

ConfigSnapshot committed_now(PyObject* self, bool clear_pending) {
  const drovik::DrovikApi& api = drovik::drovik_api();
  ConfigSnapshot snapshot;
  const py::object lumets = field(self, "lumets");
  for (std::size_t i = 0; i < kTemplateCount; ++i) {
    PyObject* lumet = template_object_at(lumets, i, api);
    if (lumet == nullptr) continue;
    // The snapshot owns this reference, and the configuration is copied now, so later changes on
    // the host do not reach it.
    Py_INCREF(lumet);
    snapshot.records[i] = lumet;
    dc::copy_configuration(*api.record_of(lumet), snapshot.fields[i]);
  }
  snapshot.settings = read_config_settings(self);
  snapshot.clear_pending = clear_pending;
  return snapshot;
}

// Two commits at one point: the newer stands for both.
void merge_commits(ConfigSnapshot& newer, ConfigSnapshot&& older) {
  // A pending clear from the older commit is kept; only its references are given up.
  newer.clear_pending = newer.clear_pending || older.clear_pending;
  release_snapshot(older);
}

}  // namespace

ConfigCommits& commits_of(PyObject* self) { return *context_of(self).commits; }

void begin_config_staging(PyObject* self) {
  // What the decoder would have taken at its next burst, for everything not yet taken.
  commits_of(self).positions.commit(committed_now(self, false), 0, merge_commits);
  ++commits_of(self).staging;
}

void end_config_staging(PyObject* self) {
  ConfigCommits& commits = commits_of(self);
  // At zero it stays zero, so an unmatched end does nothing.
  if (commits.staging > 0) --commits.staging;
}

void commit_config(PyObject* self, bool clear_pending) {
  ConfigSnapshot snapshot = committed_now(self, clear_pending);
  // The snapshot stands after the items already waiting: with 3 queued, it follows those 3.
  const std::size_t waiting = raw_queue_of(self)->qsize();
  commits_of(self).positions.commit(std::move(snapshot), waiting, merge_commits);
}

void note_raw_taken(PyObject* self, std::size_t count) { commits_of(self).positions.taken(count); }

void collect_committed_updates(PyObject* self, const ConfigSnapshot& snapshot, SlotUpdates& updates) {
  const drovik::DrovikApi& api = drovik::drovik_api();
  ContextObject& context = context_of(self);
  ContextState& state = state_of(self);
  for (std::size_t i = 0; i < kTemplateCount; ++i) {
    SlotUpdate& update = updates[i];
    // Each slot starts as Keep, so a slot that has no record in the snapshot is left as it is.
    update.kind = SlotUpdate::Kind::Keep;
    update.count_changed = false;
    PyObject* lumet = snapshot.records[i];
    if (lumet == nullptr) continue;
    LumetRecord& agreed = state.agreed[i];
    const LumetRecord& committed = snapshot.fields[i];
    // Records are compared by identity: a new object in the slot means the configuration stored a
    // new record.
    if (lumet != context.linked[i]) {
      // A record stored by the configuration starts from its own package count, as the host shows it now.
      update.kind = SlotUpdate::Kind::Replace;
      // The new reference is taken before the old linked one is released.
      Py_INCREF(lumet);
      Py_XSETREF(context.linked[i], lumet);
      dc::copy_configuration(committed, update.fields);
      dc::set_package_count(update.fields, dc::package_count(*api.record_of(lumet)));
      agree_on(agreed, update.fields);
    } else if (!dc::same_configuration(committed, agreed)) {
      // The same record configured anew keeps its samples and count.
      update.kind = SlotUpdate::Kind::Configure;
      dc::copy_configuration(committed, update.fields);
      dc::copy_configuration(committed, agreed);
    }
  }
}

void release_snapshot(ConfigSnapshot& snapshot) {
  // Py_CLEAR nulls each pointer, so a second release does nothing.
  for (PyObject*& record : snapshot.records) Py_CLEAR(record);
}

int visit_config_commits(ConfigCommits& commits, visitproc visit, void* arg) {
  int result = 0;
  commits.positions.for_each([&](ConfigSnapshot& snapshot) {
    for (PyObject* record : snapshot.records) {
      // Visiting stops at the first nonzero result, which is then returned.
      if (result == 0 && record != nullptr) result = visit(record, arg);
    }
  });
  return result;
}

void clear_config_commits(ConfigCommits& commits) {
  // Every snapshot is dropped with its references, whatever its position.
  commits.positions.drop_all([](ConfigSnapshot&& snapshot) { release_snapshot(snapshot); });
}

}  // namespace sensor::velmora
