/*
 * Compares and copies the configuring fields of two records one by one, and reads or writes the
 * three package-count fields as one PackageCount. The count fields are neither compared nor
 * copied, so bringing one side's configuration across leaves each side's running count as it was.
 */
#include "core/data_context/template_sync.hpp"

namespace sensor::core::data_context {

bool same_configuration(const LumetRecord& a, const LumetRecord& b) {
  // All eleven configuration fields must be equal; one that differs, such as sample_rate alone,
  // makes the configurations differ.
  return a.data_type == b.data_type && a.device_mac == b.device_mac && a.sample_rate == b.sample_rate &&
         a.channel_count == b.channel_count && a.channel_mask == b.channel_mask &&
         a.resolution_bits == b.resolution_bits && a.resolution_signed == b.resolution_signed &&
         a.package_index_length == b.package_index_length && a.package_sample_count == b.package_sample_count &&
         a.min_package_sample_count == b.min_package_sample_count && a.k == b.k;
}

void copy_configuration(const LumetRecord& from, LumetRecord& to) {
  // The same eleven fields that same_configuration compares, and no others.
  to.data_type = from.data_type;
  to.device_mac = from.device_mac;
  to.sample_rate = from.sample_rate;
  to.channel_count = from.channel_count;
  to.channel_mask = from.channel_mask;
  to.resolution_bits = from.resolution_bits;
  to.resolution_signed = from.resolution_signed;
  to.package_index_length = from.package_index_length;
  to.package_sample_count = from.package_sample_count;
  to.min_package_sample_count = from.min_package_sample_count;
  to.k = from.k;
}

PackageCount package_count(const LumetRecord& record) {
  // Braced in PackageCount's member order: counter, index, lost.
  return {record.last_package_counter, record.last_package_index, record.lost_package_count};
}

void set_package_count(LumetRecord& record, const PackageCount& count) {
  record.last_package_counter = count.last_package_counter;
  record.last_package_index = count.last_package_index;
  record.lost_package_count = count.lost_package_count;
}

}  // namespace sensor::core::data_context
