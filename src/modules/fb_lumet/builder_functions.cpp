// The table's builder functions, each under a long name (LumetAddDataType)
// and a short one (AddDataType). Our Builder is driven directly; any other
// builder (the reference library's, for one) through its methods by name.
#include "builder_functions.hpp"

#include "builder_type.hpp"

#include "core/records/lumet_wire.hpp"
#include "modules/fb_common/wire_values.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/declaration.hpp"

#include <array>
#include <string>

namespace sensor::fb {

namespace py = pybind11;

namespace {

// Selects which builder operation a row performs: Start opens the table with kLumetSlotCount
// slots, Add prepends one field, StartVector opens a vector, and End closes the table.
enum class Step { Start, Add, StartVector, End };
// The field's scalar type on the wire. For our Builder it picks the converter in add_to_ours; for
// any other builder it picks the method name through slot_method.
enum class Wire { Offset, Uint8, Int32, Float32, Uint64, Float64 };

// One row per pair of exposed functions. The long and short names share the row, so both behave
// the same.
struct Function {
  const char* long_name;
  const char* short_name;
  Step step;
  const char* value;  // the second parameter's name
  int slot;           // Add: the slot; StartVector: the element size
  Wire wire;
};

// Element sizes of the two vectors: a struct Sample, an int32 count.
constexpr int kSampleSize = 32;
// Both vectors are opened with alignment 4 in run, whatever their element size.
constexpr int kCountSize = 4;

// The row order fixes the Index that entry and define are instantiated with. There are 20 rows:
// Start, sixteen Adds for slots 0 to 15, two StartVectors and End. Start and End have no value
// name, so parameter_count gives them only the builder parameter.
constexpr std::array<Function, 20> kFunctions{{
    {"LumetStart", "Start", Step::Start, nullptr, 0, Wire::Offset},
    {"LumetAddDeviceMac", "AddDeviceMac", Step::Add, "deviceMac", 0, Wire::Offset},
    {"LumetAddDataType", "AddDataType", Step::Add, "dataType", 1, Wire::Uint8},
    {"LumetAddLastPackageCounter", "AddLastPackageCounter", Step::Add, "lastPackageCounter", 2, Wire::Int32},
    {"LumetAddLastPackageIndex", "AddLastPackageIndex", Step::Add, "lastPackageIndex", 3, Wire::Int32},
    {"LumetAddLostPackageCount", "AddLostPackageCount", Step::Add, "lostPackageCount", 4, Wire::Int32},
    {"LumetAddResolutionBits", "AddResolutionBits", Step::Add, "resolutionBits", 5, Wire::Int32},
    {"LumetAddResolutionSigned", "AddResolutionSigned", Step::Add, "resolutionSigned", 6, Wire::Int32},
    {"LumetAddSampleRate", "AddSampleRate", Step::Add, "sampleRate", 7, Wire::Float32},
    {"LumetAddChannelCount", "AddChannelCount", Step::Add, "channelCount", 8, Wire::Int32},
    {"LumetAddChannelMask", "AddChannelMask", Step::Add, "channelMask", 9, Wire::Uint64},
    {"LumetAddMinPackageSampleCount", "AddMinPackageSampleCount", Step::Add, "minPackageSampleCount", 10, Wire::Int32},
    {"LumetAddPackageSampleCount", "AddPackageSampleCount", Step::Add, "packageSampleCount", 11, Wire::Int32},
    {"LumetAddPackageIndexLength", "AddPackageIndexLength", Step::Add, "packageIndexLength", 12, Wire::Int32},
    {"LumetAddK", "AddK", Step::Add, "k", 13, Wire::Float64},
    {"LumetAddSamples", "AddSamples", Step::Add, "samples", 14, Wire::Offset},
    {"LumetAddSamplesPerChannel", "AddSamplesPerChannel", Step::Add, "samplesPerChannel", 15, Wire::Offset},
    {"LumetStartSamplesVector", "StartSamplesVector", Step::StartVector, "numElems", kSampleSize, Wire::Offset},
    {"LumetStartSamplesPerChannelVector", "StartSamplesPerChannelVector", Step::StartVector, "numElems", kCountSize,
     Wire::Offset},
    {"LumetEnd", "End", Step::End, nullptr, 0, Wire::Offset},
}};

// The reference library's method for each wire type.
const char* slot_method(Wire wire) {
  // Used only when the builder is not ours. The name is then called on it with the slot, the value
  // and a default.
  switch (wire) {
    case Wire::Offset: return "PrependUOffsetTRelativeSlot";
    case Wire::Uint8: return "PrependUint8Slot";
    case Wire::Int32: return "PrependInt32Slot";
    case Wire::Float32: return "PrependFloat32Slot";
    case Wire::Uint64: return "PrependUint64Slot";
    case Wire::Float64: return "PrependFloat64Slot";
  }
  return "";
}

// Each value is converted to the field's C++ type with a range check, so an out-of-range value
// raises OverflowError instead of wrapping. The value is then prepended with that type's zero as
// the default. For example, AddDataType(b, 256) fails in wire_integer<uint8_t>.
void add_to_ours(core::records::WireBuilder& builder, const Function& f, py::handle value) {
  switch (f.wire) {
    // Offsets must fit an unsigned 32-bit number, so -1 or 2**32 raise OverflowError.
    case Wire::Offset: builder.prepend_offset_slot(f.slot, wire_integer<std::uint32_t>(value.ptr(), f.value), 0); break;
    case Wire::Uint8:
      builder.prepend_slot<std::uint8_t>(f.slot, wire_integer<std::uint8_t>(value.ptr(), f.value), 0);
      break;
    case Wire::Int32:
      builder.prepend_slot<std::int32_t>(f.slot, wire_integer<std::int32_t>(value.ptr(), f.value), 0);
      break;
    case Wire::Float32: builder.prepend_slot<float>(f.slot, wire_float32(value.ptr(), f.value), 0.0f); break;
    case Wire::Uint64:
      builder.prepend_slot<std::uint64_t>(f.slot, wire_integer<std::uint64_t>(value.ptr(), f.value), 0);
      break;
    case Wire::Float64: builder.prepend_slot<double>(f.slot, wire_float64(value.ptr(), f.value), 0.0); break;
  }
}

// our_builder matches only the exact Builder type and drives its C++ builder directly. Any other
// object gets the reference method names through call_method. Start and Add return None, while
// StartVector and End return the builder's offset.
py::object run(const Function& f, py::handle builder_object, py::handle value) {
  core::records::WireBuilder* ours = our_builder(builder_object.ptr());
  switch (f.step) {
    case Step::Start:
      if (ours != nullptr) {
        ours->start_object(core::records::kLumetSlotCount);
        return py::none();
      }
      return glue::call_method(builder_object, "StartObject", core::records::kLumetSlotCount);
    case Step::Add:
      if (ours != nullptr) {
        add_to_ours(*ours, f, value);
        return py::none();
      }
      // Only the Offset case converts the value here. The other scalars go to the other builder as
      // given.
      if (f.wire == Wire::Offset) {
        // Offsets are converted to the library's unsigned offset number first.
        glue::call_method(builder_object, slot_method(f.wire), f.slot, glue::host_int(value, f.value), 0);
      } else {
        // The default is passed with the field's kind, 0.0 for reals and 0 for integers.
        const bool real = f.wire == Wire::Float32 || f.wire == Wire::Float64;
        glue::call_method(builder_object, slot_method(f.wire), f.slot, value,
                          real ? py::object(py::float_(0.0)) : py::object(py::int_(0)));
      }
      return py::none();
    case Step::StartVector:
      // The element size comes from the row's slot field, and the alignment is always 4. For
      // example, StartSamplesVector(b, 3) calls start_vector(32, 3, 4).
      if (ours != nullptr) return py::int_(ours->start_vector(f.slot, glue::host_int64(value, f.value), 4));
      return glue::call_method(builder_object, "StartVector", f.slot, value, 4);
    case Step::End:
      if (ours != nullptr) return py::int_(ours->end_object());
      return glue::call_method(builder_object, "EndObject");
  }
  return py::none();
}

// The parameters of a function: the builder, and the value when it takes one.
constexpr std::size_t parameter_count(const Function& f) { return f.value == nullptr ? 1 : 2; }

// Long does not change the body. It only gives the long and short names distinct instantiations.
// With one parameter the value is an empty handle, which run reads only for Add and StartVector,
// and both of those take two parameters.
template <std::size_t Index, bool Long>
py::object entry(glue::Arguments<parameter_count(kFunctions[Index])> arguments) {
  if constexpr (arguments.size() == 1) {
    return run(kFunctions[Index], arguments[0], py::handle());
  } else {
    return run(kFunctions[Index], arguments[0], arguments[1]);
  }
}

// The docstring is derived from the step, and an Add's docstring names its slot number.
std::string doc_of(const Function& f) {
  switch (f.step) {
    case Step::Start: return "Opens the table (16 slots).";
    case Step::Add: return "Stores the field in slot " + std::to_string(f.slot) + " unless it is 0.";
    case Step::StartVector: return "Opens the vector; returns the builder's offset.";
    case Step::End: return "Closes the table; returns its offset.";
  }
  return "";
}

// The parameter list is "builder", followed by the row's value name when it has one.
template <std::size_t Index, bool Long>
void define(py::module_& module) {
  constexpr const Function& f = kFunctions[Index];
  const char* name = Long ? f.long_name : f.short_name;
  if constexpr (parameter_count(f) == 1) {
    glue::def_function<&entry<Index, Long>>(module, name, {"builder"}, doc_of(f).c_str());
  } else {
    glue::def_function<&entry<Index, Long>>(module, name, {"builder", f.value}, doc_of(f).c_str());
  }
}

// The fold expressions register every long name first and then every short name, 40 functions in
// all.
template <std::size_t... Index>
void define_all(py::module_& module, std::index_sequence<Index...>) {
  (define<Index, true>(module), ...);
  (define<Index, false>(module), ...);
}

}  // namespace

// Builds one index per kFunctions row, so adding a row adds its two functions.
void add_builder_functions(py::module_& module) { define_all(module, std::make_index_sequence<kFunctions.size()>{}); }

}  // namespace sensor::fb
