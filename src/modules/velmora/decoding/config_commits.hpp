// When the decoder takes a new configuration: at one point of the raw stream,
// the same live and in a replay. An init (or a replay's CONFIG record) changes
// the context's fields and template records step by step; meanwhile the
// decoder keeps what it decoded with (it is staging). Its end commits the whole
// configuration in the same hold of the GIL as the recording's CONFIG record:
// the notifications queued then were recorded before that record and are
// decoded as before; the intake takes the configuration once it has taken them
// (core/data_context/config_positions.hpp), splitting its burst there.
//
// While staging, or while a commit waits for its point, the decoder follows
// commits only; otherwise it follows the context's fields at every burst
// (template_link.hpp).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/data_context/config_positions.hpp"
#include "modules/velmora/context.hpp"
#include "modules/velmora/decoding/intake_settings.hpp"
#include "modules/velmora/decoding/template_link.hpp"

namespace sensor::velmora {

// The configuration as committed: each slot's template record (a strong
// reference; null where the slot held no Lumet) with its configuration fields
// as they were then, and the settings.
struct ConfigSnapshot {
  ConfigSnapshot() = default;
  // A move takes the references along: each is given up once, by release_snapshot.
  ConfigSnapshot(ConfigSnapshot&& other) noexcept : records(std::exchange(other.records, {})) {
    fields = std::move(other.fields);
    settings = other.settings;
    clear_pending = other.clear_pending;
  }
  ConfigSnapshot& operator=(ConfigSnapshot&&) = delete;

  std::array<PyObject*, kTemplateCount> records{};
  std::array<LumetRecord, kTemplateCount> fields{};
  ConfigSettings settings;
  bool clear_pending = false;  // every slot's reorder list dropped (a replay's configuration)
};

struct ConfigCommits {
  core::data_context::ConfigPositions<ConfigSnapshot> positions;
  int staging = 0;
  ConfigSettings decoding;  // what the decoder decodes with now
  bool following() const { return staging > 0 || positions.pending(); }
};

ConfigCommits& commits_of(PyObject* self);

// GIL. The decoder keeps its configuration until the matching end. It takes
// the state as it is now for what it has not taken yet, as it would at its next
// burst: nothing changed before is lost.
void begin_config_staging(PyObject* self);
void end_config_staging(PyObject* self);
// GIL. The configuration as it is now takes effect after the notifications
// queued now. Nothing between the recording's CONFIG record and this may give
// the GIL up.
void commit_config(PyObject* self, bool clear_pending = false);

// GIL. `count` items left the raw queue.
void note_raw_taken(PyObject* self, std::size_t count);

// GIL: what a committed configuration changes of the decoder's templates, as it was at its commit. Package counts
// stay the decoder's, except in a slot that now holds another record (template_link.hpp).
void collect_committed_updates(PyObject* self, const ConfigSnapshot& snapshot, SlotUpdates& updates);

// Gives up a snapshot's references (GIL).
void release_snapshot(ConfigSnapshot& snapshot);

// The collector's visit and clear of the references the commits hold.
int visit_config_commits(ConfigCommits& commits, visitproc visit, void* arg);
void clear_config_commits(ConfigCommits& commits);

}  // namespace sensor::velmora
