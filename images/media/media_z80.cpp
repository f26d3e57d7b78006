// The effect bank's sound blocks and the checks of the Z80 step function.
#include "images/media/media_z80.h"

#include <algorithm>

#include "images/media/media_text.h"

namespace media {

namespace {

// The bytes each source image holds at an address (`n` of them).
std::string bytes_at(const std::vector<Z80SourceImage>& images, uint32_t address, size_t n) {
  std::string s;
  for (const Z80SourceImage& img : images) {
    // Stops at the end of the 0x2000-byte source image: two bytes asked for at 0x1FFF give one.
    // The address must not be above 0x2000, as the subtraction is unsigned.
    const size_t k = std::min<size_t>(n, 0x2000 - address);
    s += (s.empty() ? "" : ", ") + img.name + " " + hex_bytes(&img.bytes[address], k);
  }
  return s;
}

// The compared bytes of a variant ("06" for a dynamic LD B,n).
std::vector<uint8_t> compared(const Z80Variant& v) {
  return std::vector<uint8_t>(v.bytes.begin(), v.bytes.begin() + v.translation.compare_length);
}

// The bytes of one encoding run together and a blank parts the encodings, so {06} and {3E, 01}
// give "06 3E01".
std::string variant_list(const std::vector<std::vector<uint8_t>>& encodings) {
  std::string s;
  for (const auto& e : encodings) s += (s.empty() ? "" : " ") + hex_bytes(e.data(), e.size(), "");
  return s.empty() ? "none" : s;
}

// The histogram's index is the number of variants a case has. Index 0, cases without a variant, is
// left out here and named only in the message of check_z80_cases.
std::vector<uint64_t> found_case_variants(const Z80ProgramStats& s) {
  return {uint64_t(s.variant_histogram[1]), uint64_t(s.variant_histogram[2]), uint64_t(s.variant_histogram[3]),
          uint64_t(s.variant_histogram[4])};
}

// Variants by encoding length 1 to 4, and a fifth value for longer ones when
// there are any.
std::vector<uint64_t> found_encodings(const Z80ProgramStats& s) {
  std::vector<uint64_t> v;
  for (int n = 1; n <= 4; ++n) v.push_back(uint64_t(s.encoding_lengths[n]));
  uint64_t longer = 0;
  for (int n = 5; n <= Z80_MAX_ENCODING; ++n) longer += uint64_t(s.encoding_lengths[n]);
  // A fifth value makes the list unequal to four stated ones, so an encoding of more than four
  // bytes cannot pass the comparison.
  if (longer) v.push_back(longer);
  return v;
}

}  // namespace

std::vector<EffectCandidate> find_effect_blocks(const std::vector<uint8_t>& bank, const EffectDirective& effect,
                                                int* effects) {
  auto word = [&](size_t i) { return uint32_t(bank[i] << 8 | bank[i + 1]); };
  std::vector<EffectCandidate> out;
  *effects = 0;
  size_t table_end = bank.size();  // the first block's offset ends the table
  // The bound is read again on each pass, because table_end drops to the lowest block offset seen
  // so far. A first offset of 0x000A leaves five entries, k from 0 to 4.
  for (size_t k = 0; 2 * k + 2 <= std::min(table_end, bank.size()); ++k) {
    const uint32_t offset = word(2 * k);
    if (offset & 0x8000) continue;
    ++*effects;
    table_end = std::min<size_t>(table_end, offset);
    size_t next = 2 * k + 2;
    while (next + 2 <= bank.size() && (word(next) & 0x8000)) next += 2;
    // Without a later entry that lies higher there is no size. Of two neighbouring numbers that
    // name the same block, the first is dropped here, though *effects has already counted it.
    if (next + 2 > bank.size() || word(next) <= offset) continue;
    // An entry 0x0016 followed by 0x0022 gives a block of 12 bytes.
    const uint32_t size = word(next) - offset;
    if (size != effect.size || offset + size > bank.size()) continue;
    // Each match must lie within the block, which the line above has shown to fit in the bank;
    // std::equal checks no bounds. A directive without matches accepts each block of the right
    // size.
    const bool match = std::all_of(effect.matches.begin(), effect.matches.end(), [&](const EffectMatch& m) {
      return std::equal(m.bytes.begin(), m.bytes.end(), bank.begin() + offset + m.offset);
    });
    if (!match) continue;
    auto same = std::find_if(out.begin(), out.end(), [&](const EffectCandidate& c) { return c.offset == offset; });
    // Effect numbers that name the same block share one candidate, so a block is offered once
    // however many entries point to it.
    if (same == out.end()) same = out.insert(out.end(), EffectCandidate{offset, {}});
    same->numbers.push_back(uint32_t(k));
  }
  return out;
}

std::vector<Z80DynamicMark> z80_dynamic_marks(const Z80StepBlock& step) {
  std::vector<Z80DynamicMark> marks;
  for (const DynamicDirective& d : step.dynamic) marks.push_back(Z80DynamicMark{uint16_t(d.address), d.opcode});
  return marks;
}

// `cases` is indexed by Z80 address and must reach each address the step block names. A failed
// check does not end the run: its failure is added to the list and the next check follows.
std::vector<Z80Failure> check_z80_cases(const Z80StepBlock& step, const std::vector<Z80SourceImage>& images,
                                        const std::vector<std::vector<Z80Variant>>& cases,
                                        const Z80ProgramStats& stats) {
  std::vector<Z80Failure> failures;
  int stage = 0;
  // The bytes the cases from..to (exclusive) decode.
  auto cases_at = [](uint32_t from, uint32_t to) {
    // A case at the last address still decodes the bytes after it, so the range grows by the
    // longest encoding less one and is cut at the end of the address space.
    return Range{from, std::min<uint32_t>(to + Z80_MAX_ENCODING - 1, 0x2000)};
  };
  auto fail = [&](Range reads, std::string check, std::string expected, std::string found) {
    failures.push_back(Z80Failure{std::move(check), std::move(expected), std::move(found), reads, stage});
  };
  for (const DynamicDirective& d : step.dynamic) {
    int n = 0;
    for (const Z80Variant& v : cases[d.address])
      n += v.translation.compare_length < v.translation.length &&
           std::equal(d.opcode.begin(), d.opcode.end(), v.bytes.begin());
    // The stage advances whether or not the check holds, so a later failure never carries a lower
    // number than an earlier one.
    ++stage;
    if (n == 1) continue;
    const std::string op = hex_bytes(d.opcode.data(), d.opcode.size());
    fail(cases_at(d.address, d.address + 1), "dynamic " + hex(d.address, 4) + " " + op,
         "one variant of " + op + " that reads its operand",
         n ? std::to_string(n) : "none; the sources hold " + bytes_at(images, d.address, d.opcode.size() + 1));
  }
  for (const VariantsAtDirective& at : step.variants_at) {
    std::vector<std::vector<uint8_t>> found;
    for (const Z80Variant& v : cases[at.address]) found.push_back(compared(v));
    std::vector<std::vector<uint8_t>> want = at.encodings, have = found;
    // Sorted copies make the order of the variants irrelevant, while a repeated encoding still
    // counts. The message shows both lists in their own order.
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    ++stage;
    if (want != have)
      fail(cases_at(at.address, at.address + 1), "variants-at " + hex(at.address, 4), variant_list(at.encodings),
           variant_list(found));
  }
  for (const Range& r : step.only_nop)
    for (uint32_t a = r.from; a < r.to; ++a, ++stage) {
      const std::vector<Z80Variant>& vs = cases[a];
      // Holds only for a single variant that is one byte long and 00. An address without variants
      // fails too.
      if (vs.size() == 1 && vs[0].translation.length == 1 && vs[0].bytes[0] == 0x00) continue;
      std::vector<std::vector<uint8_t>> found;
      for (const Z80Variant& v : vs) found.push_back(compared(v));
      fail(cases_at(r.from, r.to), "only-nop " + hex(r.from, 4) + "-" + hex(r.to - 1, 4), "NOP alone at " + hex(a, 4),
           variant_list(found));
      // One failure is enough for a range: it names the first address that is not a lone NOP.
      break;
    }
  // The counts read every byte of every source.
  const Range all{0, 0x2000};
  ++stage;
  if (step.cases.stated && step.cases.values[0] != uint64_t(stats.cases))
    fail(all, "cases", numbers(step.cases.values), std::to_string(stats.cases));
  ++stage;
  if (step.case_variants.stated && step.case_variants.values != found_case_variants(stats))
    fail(all, "case-variants (cases with 1, 2, 3 and 4 variants)", numbers(step.case_variants.values),
         numbers(found_case_variants(stats)) +
             (stats.variant_histogram[0] ? ", " + std::to_string(stats.variant_histogram[0]) + " empty" : ""));
  // The four count checks advance the stage even when the table states no value, so their numbers
  // do not depend on what is stated.
  ++stage;
  if (step.variants.stated && step.variants.values[0] != uint64_t(stats.variants))
    fail(all, "variants", numbers(step.variants.values), std::to_string(stats.variants));
  ++stage;
  if (step.encodings.stated && step.encodings.values != found_encodings(stats))
    fail(all, "encodings (variants of 1, 2, 3 and 4 bytes)", numbers(step.encodings.values),
         numbers(found_encodings(stats)));
  return failures;
}

std::vector<std::string> z80_counts_report(const Z80StepBlock& step, const Z80ProgramStats& stats) {
  auto line = [](const char* name, const std::vector<uint64_t>& found, const StatedCounts& stated) {
    std::string s = std::string(name) + " " + numbers(found);
    // A count that differs is only marked in the text here; check_z80_cases is what turns it into
    // a failure.
    if (stated.stated) s += (stated.values == found ? " (stated " : " (differs from the stated ") +
                            numbers(stated.values) + ")";
    return s;
  };
  return {line("cases", {uint64_t(stats.cases)}, step.cases),
          line("case-variants", found_case_variants(stats), step.case_variants),
          line("variants", {uint64_t(stats.variants)}, step.variants),
          line("encodings", found_encodings(stats), step.encodings),
          "dynamic " + std::to_string(stats.dynamic_variants) + " (marks " + std::to_string(step.dynamic.size()) + ")",
          "dropped " + std::to_string(stats.untranslated)};
}

}  // namespace media
