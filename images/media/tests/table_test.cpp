/*
 * Feeds short configuration texts to the table parser and checks the structures it fills, for
 * 68000 images and for Z80 programs. Texts that should parse go through one helper, which puts a
 * valid firmware line in front; nearly all failing texts get the same line, so the expected
 * messages count their lines from it. Further checks apply replacement values to a parsed table
 * and look at both the changed fields and the refusals. The last test reads the table from the
 * source tree, so it depends on that file as well as on the parser.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "images/media/media_table.h"

namespace {

const char kHead[] = "firmware size 131072 crc32 0xC6D10268\n";

// EXPECT is used because gtest's ASSERT macros return no value and so cannot stand in a function
// that returns a Table. After a failed parse the caller still gets the table and goes on, so a
// test that indexes its vectors needs its own ASSERT on their size.
media::Table parse_ok(const std::string& text) {
  media::Table t;
  std::string error;
  EXPECT_TRUE(media::parse_table(kHead + text, "t.conf", &t, &error)) << error;
  return t;
}

TEST(ImageTable, ReadsEveryDirective) {
  const media::Table t = parse_ok(
      "disc payload-sha256 user\n"
      "stream sub firmware 0x15800 0x195EC size 0x5800   # a comment\n"
      "file BSTART.BIN size 14926\n"
      "file M62C.COM min-size 4096\n"
      "pieces idata file:M62C.COM count 16\n"
      "image a_b main 4 full base 0x200000 size 0x3A4E\n"
      "  from file:BSTART.BIN offset 2 length 0x10 at 0x200010\n"
      "  from piece:idata:14\n"
      "  from stream:sub\n"
      "  fill 0xFF\n"
      "  captured 0x200100 0x200200\n"
      "  patch 0x200020 4EF9 0000 5204\n"
      "  crc32 5571AFAF\n"
      "  records 7462 illegal 1015\n"
      "  records-in 0x200000 0x200022 0x200100 0x200110 17 illegal 0\n"
      "  expect text 0x200100 \"SEGA \\\"CD\\\"  # not a comment\"\n"
      "  expect word 0x200000 0x41F9\n"
      "  expect long 0x200002 0x00200000\n"
      "  expect bytes 0x200010 22 d8\n"
      "  expect words 0x200010 22d8 0x4E75\n"
      "  expect zero 0x200200 0x200210\n"
      "  expect sum16 0x200000 0x200010 0x200020\n"
      "  expect sha256 0x200000 0x20009C user:SARVO_X\n"
      "  expect stride 0x200300 0x11 122 00\n"
      "  expect record 0x200000 41F9 0020 0000 cycles 12\n"
      "image s_ff0200_fcd0976b75 main extra sparse base 0xFF0200 size 0x600\n"
      "  jmp 0xFF034C 0x5204\n"
      "  record 0xFF0400 4E75 cycles 16\n"
      "  at 0xFF0200 0xFF0210-0xFF0215\n"
      "  digest\n"
      "  expect same 0xFF0200 a_b:0x200000 0x10\n");
  EXPECT_TRUE(t.disc_payload_user);
  ASSERT_EQ(t.streams.size(), 1u);
  EXPECT_EQ(t.streams[0].end, 0x195ECu);
  // Blocks of one kind keep the order of the text, so index 1 is the second file line, M62C.COM.
  EXPECT_EQ(t.files[1].min_size, 4096u);
  EXPECT_EQ(t.pieces[0].count, 16);
  ASSERT_EQ(t.images.size(), 2u);
  const media::ImageBlock& a = t.images[0];
  EXPECT_EQ(a.position, 4);
  EXPECT_EQ(a.fill, 0xFF);
  EXPECT_EQ(a.froms[0].offset, 2u);
  EXPECT_EQ(a.froms[0].at, 0x200010u);
  EXPECT_EQ(a.froms[1].source.kind, media::SourceKind::Piece);
  // The piece number must be below the stated count: 14 fits a count of 16, while the error cases
  // refuse piece 2 of a count of 2.
  EXPECT_EQ(a.froms[1].source.piece, 14);
  EXPECT_EQ(a.crc32, 0x5571AFAFu);
  // Both "records" and "records-in" land in counts, in text order. The second takes pairs of
  // addresses followed by one count, so five numbers before "illegal" give two ranges and the
  // count 17. An even number of values leaves no count, which is why "0 0x8 4 5" is refused below.
  ASSERT_EQ(a.counts.size(), 2u);
  EXPECT_EQ(a.counts[1].ranges.size(), 2u);
  EXPECT_EQ(a.counts[1].count, 17u);
  // Inside quotes a backslash escapes the quote and # is plain text, whereas the # after the
  // stream line above starts a comment.
  EXPECT_EQ(std::string(a.expects[0].bytes.begin(), a.expects[0].bytes.end()), "SEGA \"CD\"  # not a comment");
  // Values are stored as bytes in the 68000's big-endian order, so the long 0x00200000 becomes 00
  // 20 00 00.
  EXPECT_EQ(a.expects[2].bytes, (std::vector<uint8_t>{0x00, 0x20, 0x00, 0x00}));
  // Words are read as hexadecimal with or without 0x and in either letter case: 22d8 and 0x4E75
  // give 22 D8 4E 75.
  EXPECT_EQ(a.expects[4].bytes, (std::vector<uint8_t>{0x22, 0xD8, 0x4E, 0x75}));
  // Index 7 counts the expect lines from the text one at 0. The "user:" prefix selects a named
  // constant in place of 64 digits and is not part of the stored name.
  EXPECT_EQ(a.expects[7].user_constant, "SARVO_X");
  // An "expect record" line goes into records, not expects, and its writes flag is false, which
  // marks it as a check on the image and not as content to put there.
  EXPECT_EQ(a.records[0].writes, false);
  const media::ImageBlock& s = t.images[1];
  // The word "extra" stands where a position number would, and gives position 0.
  EXPECT_EQ(s.position, 0);
  EXPECT_TRUE(s.sparse);
  // "jmp" is shorthand for a whole record: the opcode 4EF9, then the target as a 32-bit address in
  // two words, so 0x5204 becomes 0000 5204. The 12 cycles are filled in without being stated.
  EXPECT_EQ(s.records[0].words, (std::vector<uint16_t>{0x4EF9, 0x0000, 0x5204}));
  EXPECT_EQ(s.records[0].cycles, 12);
  // A range is expanded in steps of two, since 68000 instructions lie on even addresses:
  // 0xFF0210-0xFF0215 gives 0210, 0212 and 0214. The addresses of the jmp and record lines are not
  // added to this list.
  EXPECT_EQ(s.at_addresses, (std::vector<uint32_t>{0xFF0200, 0xFF0210, 0xFF0212, 0xFF0214}));
  // A bare "digest" takes its digits from the last ten characters of the image's name, so renaming
  // an image changes what is checked.
  EXPECT_EQ(s.digest_digits, "fcd0976b75");
}

TEST(ImageTable, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Several cases sit just past a limit. Base 0xFFFFF0 plus size 0x20 ends at 0x1000010, above the
  // 24-bit end 0x1000000; a word at 0xF needs bytes 0xF and 0x10 of an image that ends at 0x10;
  // and 012 is refused because of its leading zero, not read as octal or decimal. Sources must
  // also be declared in building order, so a reference to a later image or Z80 source fails.
  const Case cases[] = {
      {"image x main 1 full base 0 size 0x10\n  from nowhere\n", "t.conf:3: unknown source"},
      {"image x main 1 full base 0 size 0x10\n  frob 1\n", "t.conf:3: unknown directive: frob"},
      {"  from firmware\n", "t.conf:2: this header takes no directives"},
      {"stream s firmware 0x10 0x20 size 4\n  from firmware\n", "t.conf:3: this header takes no directives"},
      {"image x main 1 full base 0xFFFFF0 size 0x20\n", "inside the 24-bit address space"},
      {"image x main 1 full base 0 size 0x10\nimage y main 1 full base 0 size 0x10\n", "position 1 of the main list"},
      {"image x main 1 full base 0 size 0x10\nimage x sub 1 full base 0 size 0x10\n", "name used twice"},
      {"image x main 1 sparse base 0 size 0x10\n", "a sparse image needs record addresses"},
      {"image x main 1 full base 0 size 0x10\n  at 0x2\n", "'at' belongs to sparse images"},
      {"image x main 1 full base 0 size 0x10\n  from stream:s\n", "unknown stream: s"},
      {"image x main 1 full base 0 size 0x10\n  from image:y\nimage y main 2 full base 0 size 0x10\n",
       "image source must be built earlier"},
      {"image x main 1 full base 0 size 0x10\n  expect word 0xF 0x1234\n", "expect outside the image"},
      {"image x main 1 full base 0 size 0x10\n  records-in 0 0x20 4\n", "records-in range outside the image"},
      {"image x main 1 full base 0 size 0x10\n  records-in 0 0x8 4 5\n", "records-in takes ranges"},
      {"image x main 1 full base 0 size 0x10\n  digest\n", "does not end in ten hexadecimal digits"},
      {"image x_0123456789 main 1 sparse base 0 size 0x10\n  captured 0 4\n  digest\n  at 0\n", "no checkable digest"},
      {"image x main 1 full base 0 size 0x10\n  expect text 0 \"open\n", "unterminated text"},
      {"image x main 1 full base 0 size 0x10\n  patch 1 4E71\n", "patch outside the image or odd"},
      {"image x main 1 full base 0 size 0x10\n  record 0 4E71\n", "missing 'cycles'"},
      {"image x main 1 full base 0 size 0x10\n  expect sha256 0 4 1234\n", "not 64 hexadecimal digits"},
      {"image x main 1 full base 0 size 0x10\n  fill 0x100\n", "fill byte out of range"},
      {"image x main 1 full base 012 size 0x10\n", "not a number for address: 012"},
      {"pieces p file:X.BIN count 2\n", "no file line for X.BIN"},
      {"z80source drv\n  frob 1\n", "t.conf:3: unknown directive of a Z80 source: frob"},
      {"file X.BIN\npieces p file:X.BIN count 2\nz80source drv\n  from piece:p:2\n", "piece 2 beyond the count"},
      {"file X.BIN\npieces p file:X.BIN count 2\nz80source drv\n  effect piece:p:5 at 0x1000 size 4\n",
       "piece 5 beyond the count"},
      {"z80source drv\n  from image:x\n", "a Z80 source takes no 68000 image"},
      {"z80source drv\n  from z80source:later\nz80source later\n", "Z80 source must be made earlier"},
      {"z80source drv\n  set 0x1FFF 00 00\n", "set outside 8 KiB"},
      {"z80source drv\n  from firmware at 0x2000\n", "outside 8 KiB"},
      {"z80source drv\n  expect word 0 0x1234\n", "takes expect bytes, text and zero"},
      {"z80source drv\n  expect zero 0x1FF0 0x2001\n", "expect outside 8 KiB"},
      {"z80source drv\n  effect disc at 0 size 4\n", "effect <source> at <address> size <n>"},
      {"z80source drv\n  effect firmware at 0x1000 size 4 match 4 FF\n", "match beyond the block's size"},
      {"z80source a\n  effect firmware at 0 size 4\nz80source b\n  effect firmware at 0 size 4\n",
       "one effect in the table"},
      {"z80source drv\nz80 step\n  sources drv other\n", "no z80source other"},
      {"z80 step\n  cases 1\n", "the Z80 step function needs sources"},
      {"z80source drv\nz80 step\n  sources drv\nz80 again\n", "second z80 block"},
      {"z80source drv\nz80 step\n  sources drv\n  dynamic 0x2000 06\n", "dynamic address outside"},
      {"z80source drv\nz80 step\n  sources drv\n  dynamic 0x100\n", "no bytes given"},
      {"z80source drv\nz80 step\n  sources drv\n  case-variants 1 2 3\n", "case-variants <n1> <n2> <n3> <n4>"},
      {"z80source drv\nz80 step\n  sources drv\n  variants-at 0x10 0G\n", "not an encoding"},
      {"z80source drv\nz80 step\n  sources drv\n  only-nop 0x1FF8 0x2001\n", "range end out of range"},
      {"z80source drv\nz80 step\n  sources drv\n  reading \"x\" other=drv\n", "which is not a source"},
      {"z80source drv\nz80 step\n  sources drv\n  reading \"x\" drv=\n", "reading replaces"},
  };
  for (const Case& c : cases) {
    media::Table t;
    std::string error;
    EXPECT_FALSE(media::parse_table(kHead + std::string(c.text), "t.conf", &t, &error)) << c.text;
    // This is a substring match, so a case pins the line number just where its message includes
    // "t.conf:n:".
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n  gave: " << error;
  }
  media::Table t;
  std::string error;
  EXPECT_FALSE(media::parse_table("image x main 1 full base 0 size 2\n", "t.conf", &t, &error));
  EXPECT_EQ(error, "t.conf: no firmware line");
  EXPECT_FALSE(media::parse_table("  from firmware\n" + std::string(kHead), "t.conf", &t, &error));
  EXPECT_EQ(error, "t.conf:1: directive outside a block");
}

TEST(ImageTable, ReadsTheZ80Blocks) {
  const media::Table t = parse_ok(
      "file M62C.COM min-size 4096\n"
      "pieces idata file:M62C.COM count 16\n"
      "z80source drv\n"
      "    from firmware offset 0x10400 length 0xCA6 at 0x0000\n"
      "    set 0x1C0A 81\n"
      "    expect bytes 0x0000 F3 F3\n"
      "    expect zero 0x1F00 0x2000\n"
      "z80source game\n"
      "    from z80source:drv\n"
      "    from file:M62C.COM length 0x71B\n"
      "    effect piece:idata:6 at 0x1000 size 69 match 0x00 28 00 01 match 0x27 FF\n"
      "    set 0x1045 FF FF\n"
      "z80 z80_program_step\n"
      "    sources drv\n"
      "    sources game\n"
      "    dynamic 0x0397 FD 2A\n"
      "    cases 8192\n"
      "    variants 14610\n"
      "    case-variants 3377 3213 1601 1\n"
      "    encodings 12228 1189 1065 128\n"
      "    variants-at 0x1C0A 00 82 E3 81 3E11\n"
      "    only-nop 0x1FF8 0x2000\n"
      "    reading \"another reading\" drv=game\n");
  ASSERT_EQ(t.z80_sources.size(), 2u);
  const media::Z80SourceBlock& drv = t.z80_sources[0];
  EXPECT_EQ(drv.froms[0].length, 0xCA6u);
  EXPECT_EQ(drv.sets[0].address, 0x1C0Au);
  EXPECT_EQ(drv.sets[0].bytes, (std::vector<uint8_t>{0x81}));
  EXPECT_EQ(drv.expects[1].kind, media::ExpectKind::Zero);
  const media::Z80SourceBlock& game = t.z80_sources[1];
  EXPECT_EQ(game.froms[0].source.kind, media::SourceKind::Z80Source);
  ASSERT_TRUE(game.has_effect);
  // The effect block is held apart from froms, and the whole table may have just one, as the error
  // cases show.
  EXPECT_EQ(game.effect.source.piece, 6);
  EXPECT_EQ(game.effect.at, 0x1000u);
  EXPECT_EQ(game.effect.size, 69u);
  ASSERT_EQ(game.effect.matches.size(), 2u);
  // After "match" the first number is an offset in the block and the rest are bytes, up to the
  // next "match". So "0x00 28 00 01" is offset 0 with three bytes, and 0x27 starts a new entry.
  EXPECT_EQ(game.effect.matches[0].bytes, (std::vector<uint8_t>{0x28, 0x00, 0x01}));
  EXPECT_EQ(game.effect.matches[1].offset, 0x27u);
  ASSERT_TRUE(t.has_z80_step);
  const media::Z80StepBlock& z = t.z80_step;
  EXPECT_EQ(z.function, "z80_program_step");
  // Repeated "sources" lines add to the list and do not replace it.
  EXPECT_EQ(z.sources, (std::vector<std::string>{"drv", "game"}));
  EXPECT_EQ(z.dynamic[0].opcode, (std::vector<uint8_t>{0xFD, 0x2A}));
  EXPECT_EQ(z.case_variants.values, (std::vector<uint64_t>{3377, 3213, 1601, 1}));
  EXPECT_EQ(z.variants.values[0], 14610u);
  // Each token is one complete encoding, so 3E11 is a single two-byte entry and the line gives
  // five. This differs from "dynamic", where FD 2A are two bytes of one opcode.
  ASSERT_EQ(z.variants_at[0].encodings.size(), 5u);
  EXPECT_EQ(z.variants_at[0].encodings[4], (std::vector<uint8_t>{0x3E, 0x11}));
  // A range end may equal the 8 KiB size, 0x2000; the error cases show 0x2001 refused.
  EXPECT_EQ(z.only_nop[0].to, 0x2000u);
  ASSERT_EQ(z.readings.size(), 1u);
  EXPECT_EQ(z.readings[0].text, "another reading");
  EXPECT_EQ(z.readings[0].replace[0], (std::pair<std::string, std::string>{"drv", "game"}));

  // The values file replaces the stated counts and a source's expect.
  media::Table u = t;
  std::string error;
  // A replacement finds its entry by kind and address, then swaps the value as a whole: the five
  // encodings at 0x1C0A shrink to one.
  ASSERT_TRUE(media::apply_values("z80_program_step variants 12\n"
                                  "z80_program_step case-variants 1 2 3 4\n"
                                  "z80_program_step variants-at 0x1C0A 00\n"
                                  "drv expect bytes 0x0000 3E 01\n",
                                  "v", &u, &error))
      << error;
  EXPECT_EQ(u.z80_step.variants.values[0], 12u);
  EXPECT_EQ(u.z80_step.case_variants.values, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(u.z80_step.variants_at[0].encodings.size(), 1u);
  EXPECT_EQ(u.z80_sources[0].expects[0].bytes, (std::vector<uint8_t>{0x3E, 0x01}));
  // These fail for two reasons: "sources" and "set" are structure that values may not alter, and
  // no variants-at 0x10 or expect at 0x0002 was stated to replace.
  const char* const bad[] = {"z80_program_step sources drv\n", "z80_program_step variants-at 0x10 00\n",
                             "drv expect bytes 0x0002 00\n", "drv set 0x10 00\n"};
  for (const char* line : bad) {
    media::Table w = t;
    EXPECT_FALSE(media::apply_values(line, "v", &w, &error)) << line;
  }
}

TEST(ImageTable, ValuesReplaceStatedValuesOnly) {
  const std::string table =
      "stream s firmware 0x10 0x20 size 4\n"
      "file A.BIN size 10\n"
      "image x_0123456789 main 1 sparse base 0x1000 size 0x100\n"
      "  at 0x1000\n"
      "  crc32 0x11111111\n"
      "  digest\n"
      "  records 1 illegal 0\n"
      "  records-in 0x1000 0x1010 1\n"
      "  expect word 0x1002 0x1234\n"
      "  expect record 0x1000 4E71 cycles 4\n";
  media::Table t = parse_ok(table);
  std::string error;
  // A target is "firmware", a block's name, or a file name after "file:". The keys of a line, such
  // as the records-in ranges or the expect address, must equal those in the table; what follows
  // them is the new value.
  ASSERT_TRUE(
      media::apply_values("firmware crc32 0x12345678\n"
                          "s end 0x30\n"
                          "s size 8\n"
                          "file:A.BIN size 12\n"
                          "x_0123456789 crc32 0x22222222\n"
                          "x_0123456789 digest abcdefABCD\n"
                          "x_0123456789 records 1 illegal 1\n"
                          "x_0123456789 records-in 0x1000 0x1010 1 illegal 1\n"
                          "x_0123456789 expect word 0x1002 0x4321\n"
                          "x_0123456789 expect record 0x1000 4E75 cycles 16\n",
                          "v", &t, &error))
      << error;
  EXPECT_EQ(t.firmware_crc32, 0x12345678u);
  EXPECT_EQ(t.streams[0].end, 0x30u);
  EXPECT_EQ(t.streams[0].size, 8u);
  EXPECT_EQ(t.files[0].size, 12u);
  const media::ImageBlock& x = t.images[0];
  EXPECT_EQ(x.name, "x_0123456789") << "names never change";
  EXPECT_EQ(x.crc32, 0x22222222u);
  // The digits were first taken from the name; the replacement changes this copy and leaves the
  // name alone, so references to the image still hold.
  EXPECT_EQ(x.digest_digits, "abcdefABCD");
  EXPECT_EQ(x.counts[0].illegal, 1u);
  EXPECT_EQ(x.counts[1].illegal, 1u);
  EXPECT_EQ(x.expects[0].bytes, (std::vector<uint8_t>{0x43, 0x21}));
  EXPECT_EQ(x.records[0].words, (std::vector<uint16_t>{0x4E75}));

  struct Case {
    const char* line;
    const char* message;
  };
  // A replacement needs a value that was already stated: A.BIN states a size, so min-size is
  // refused, and the range 0x1000 0x1020 does not match the stated 0x1000 0x1010.
  const Case bad[] = {
      {"nobody crc32 0x1\n", "unknown target: nobody"},
      {"x_0123456789 records-in 0x1000 0x1020 1\n", "has no such records-in"},
      {"x_0123456789 expect word 0x1004 0x1\n", "has no such expect"},
      {"x_0123456789 from firmware\n", "cannot replace from"},
      {"x_0123456789 digest 12345\n", "ten hexadecimal digits"},
      {"file:A.BIN min-size 3\n", "states no such value"},
      {"firmware size 3\n", "firmware takes crc32"},
  };
  for (const Case& c : bad) {
    // The table is parsed afresh because t already holds the replaced values.
    media::Table u = parse_ok(table);
    EXPECT_FALSE(media::apply_values(c.line, "v", &u, &error)) << c.line;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.line << "\n  gave: " << error;
    // rfind with position 0 can match just at the start, so this tests the prefix: source name,
    // then the line number within the values text.
    EXPECT_EQ(error.rfind("v:1: ", 0), 0u) << error;
  }
}

TEST(ImageTable, TheProductTableParses) {
  media::Table t;
  std::string error;
  // The path is joined by literal concatenation, so SARVO_SOURCE_DIR must be defined as a quoted
  // string by the build.
  ASSERT_TRUE(media::load_table(SARVO_SOURCE_DIR "/images/sarvo_images.conf", &t, &error)) << error;
  EXPECT_EQ(t.firmware_crc32, 0xC6D10268u);
  EXPECT_TRUE(t.disc_payload_user);
  EXPECT_TRUE(t.has_z80_step);
  // This pins the product table's source count; adding or removing a Z80 source there means
  // changing this number too.
  EXPECT_EQ(t.z80_step.sources.size(), 9u);
}

}  // namespace
