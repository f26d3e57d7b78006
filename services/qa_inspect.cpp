// The QA inspect reply: one compact JSON object with a read-only snapshot of
// the machine, written as a series of short reply pieces.
#include <cstring>

#include "runtime/machine.h"
#include "services/qa_control.h"

namespace {

using ull = unsigned long long;

// Addresses printed with "%06X" are masked to 24 bits first. The width in the format is a minimum,
// so without the mask 0xFF001234 would print eight digits instead of "001234".
constexpr uint32_t k24 = 0xFFFFFF;

// Any nonzero value counts as true, so callers can pass a masked bit such as `memory_mode & 4`
// without reducing it to 0 or 1.
const char* json_bool(uint32_t flag) { return flag ? "true" : "false"; }

// The result code is the index into the table, so the order of the names is part of the reply's
// meaning. The bound 8 has to follow the table's length; codes from 8 up read "error".
const char* wait_result_name(uint32_t result) {
  static const char* const kNames[] = {"ok",          "miss",          "stopped",         "bus_error",
                                       "address_error", "no_wait_handler", "reentered", "unsupported"};
  return result < 8 ? kNames[result] : "error";
}

// Bit 2 is tested first because it overrides bit 0: mode 5 gives "split_1m", while mode 1 gives
// "main" and mode 2 gives "sub".
const char* word_ram_owner(uint8_t mode) {
  if (mode & 4) return "split_1m";
  return (mode & 1) ? "main" : "sub";
}

// Elements of an array, each its own piece, separated by commas; `format`
// formats one element.
template <typename T>
void write_elements(QaControl* qa, const char* format, const T* values, int count) {
  for (int i = 0; i < count; ++i) {
    // The comma goes before each element except the first, so a count of 0 writes nothing and no
    // comma trails the list.
    if (i) qa_reply(qa, "%s", ",");
    // A variadic argument must have the width its conversion expects. Eight-byte elements are
    // passed as unsigned long long and need an "ll" format; narrower ones are passed as unsigned
    // and need a plain "%u" or "%X".
    if constexpr (sizeof(T) == 8)
      qa_reply(qa, format, static_cast<ull>(values[i]));
    else
      qa_reply(qa, format, static_cast<unsigned>(values[i]));
  }
}

// Ten nibbles, one "%X" piece each.
void write_packet(QaControl* qa, const uint8_t* nibbles) {
  // The mask keeps each entry to one hex digit, so a packet is ten characters long whatever the
  // upper bits hold.
  for (int i = 0; i < 10; ++i) qa_reply(qa, "%X", nibbles[i] & 0xFu);
}

// Returns with the "last" array and the "interrupts" object still open. write_host_to_gate_array
// begins with the missing bracket, so it has to be the next writer called.
void write_interrupts(QaControl* qa, const Machine* m) {
  const CdMachine& cd = m->cd_machine;
  qa_reply(qa, "%s", ",\"interrupts\":{\"accepted\":[");
  for (int cpu = 0; cpu < 2; ++cpu) {
    qa_reply(qa, "%s", cpu ? ",[" : "[");
    write_elements(qa, "%llu", cd.irq_accepted[cpu], 8);
    qa_reply(qa, "%s", "]");
  }
  qa_reply(qa, "%s", "],\"last\":[");
  for (int cpu = 0; cpu < 2; ++cpu)
    qa_reply(qa, "%s{\"level\":%u,\"vector\":%u,\"entry_pc\":\"%06X\",\"target_pc\":\"%06X\"}", cpu ? "," : "",
             cd.irq_level[cpu], cd.irq_vector[cpu], cd.irq_entry_pc[cpu] & k24, cd.irq_target_pc[cpu] & k24);
}

// From the closing of "last" through the opening of "commands".
void write_host_to_gate_array(QaControl* qa, const Machine* m) {
  const CdMachine& cd = m->cd_machine;
  const Vdp& vdp = m->vdp;
  const GateArray& g = m->cd_hardware.gate;
  // Arguments pair with conversions by position, and swapping two "%u" values would still compile,
  // so edit both lists together. The memory mode appears raw and decoded: 5 gives word_ram_1m
  // true, word_ram_ret true, word_ram_dmna false and owner "split_1m".
  qa_reply(qa,
           "],\"host\":{\"irq4\":%u,\"irq6\":%u,\"main_level\":%u},"
           "\"vdp\":{\"reg0\":%u,\"reg1\":%u,\"scanline\":%u,\"vint_pending\":%u}},"
           "\"scheduler\":{\"busy\":[%u,%u],\"waits\":%llu,\"wait_address\":\"%06X\",\"wait_cpu\":%u,"
           "\"wait_result\":\"%s\"},"
           "\"gate_array\":{\"main_control\":%u,\"prg_bank\":%u,\"write_protect\":%u,\"memory_mode\":%u,"
           "\"word_ram_1m\":%s,\"word_ram_ret\":%s,\"word_ram_dmna\":%s,\"word_ram_owner\":\"%s\","
           "\"irq_mask\":%u,\"irq_pending\":%u,\"commands\":[",
           m->hint_pending, m->vint_pending, cd.main_irq_level, vdp.regs[0], vdp.regs[1], vdp.scanline,
           vdp.vint_pending, cd.busy[0], cd.busy[1], static_cast<ull>(cd.waits), cd.wait_address & k24, cd.wait_cpu,
           wait_result_name(cd.wait_result), g.main_control, g.prg_bank, g.write_protect, g.memory_mode,
           json_bool(g.memory_mode & 4), json_bool(g.memory_mode & 1), json_bool(g.memory_mode & 2),
           word_ram_owner(g.memory_mode), g.irq_mask, g.irq_pending);
}

// Starts by closing the "commands" array, whose elements the caller has just written. The "flags"
// piece then ends the "gate_array" object, and the units after it are members of the outermost
// object, each bringing its own leading comma.
void write_cd_units(QaControl* qa, const Machine* m) {
  const CdHardware& hw = m->cd_hardware;
  const GateArray& g = hw.gate;
  qa_reply(qa, "%s", "],\"statuses\":[");
  write_elements(qa, "\"%04X\"", g.statuses, 8);
  qa_reply(qa, "],\"flags\":[%u,%u]}", g.flags[0], g.flags[1]);
  const CdcDecoder& cdc = hw.cdc;
  qa_reply(qa,
           ",\"cdc\":{\"active\":%s,\"end\":%s,\"fifo_count\":%u,\"remaining\":%u,\"dbc\":%u,\"dac\":%u,"
           "\"ifstat\":%u,\"ifctrl\":%u,\"decoder_irq_clocks\":%u}",
           json_bool(cdc.active), json_bool(cdc.end), cdc.fifo_count, cdc.remaining, cdc.dbc, cdc.dac, cdc.ifstat,
           cdc.ifctrl, cdc.decoder_irq_clocks);
  const CddDrive& cdd = hw.cdd;
  // lba and seek_target use "%d", so a negative position keeps its sign in the reply.
  qa_reply(qa,
           ",\"cdd\":{\"status\":%u,\"control\":%u,\"report\":%u,\"command_pending\":%s,"
           "\"unsupported_command\":%s,\"motor_started\":%s,\"tray_open\":%s,\"lba\":%d,\"seek_target\":%d,"
           "\"seek_deadline\":%llu,\"track_skip_active\":%s,\"cycles\":%llu}",
           cdd.status, cdd.control, cdd.report, json_bool(cdd.command_pending), json_bool(cdd.unsupported_command),
           json_bool(cdd.motor_started), json_bool(cdd.tray_open), cdd.lba, cdd.seek_target,
           static_cast<ull>(cdd.seek_deadline), json_bool(cdd.track_skip_active), static_cast<ull>(cdd.cycles));
  const CdcTransfer& dma = hw.transfer;
  qa_reply(qa,
           ",\"dma\":{\"active\":%s,\"address_valid\":%s,\"address\":\"%05X\",\"words\":%llu,\"waits\":%llu,"
           "\"last_result\":%u}",
           json_bool(dma.active), json_bool(dma.address_valid), dma.address, static_cast<ull>(dma.words),
           static_cast<ull>(dma.waits), dma.last_result);
  const StampUnit& stamp = hw.stamp;
  qa_reply(qa, ",\"stamp\":{\"busy\":%s,\"remaining_clocks\":%u,\"operations\":%llu}", json_bool(stamp.busy),
           stamp.remaining_clocks, static_cast<ull>(stamp.operations));
}

void write_cdd_submissions(QaControl* qa, const Machine* m) {
  const CdMachine& cd = m->cd_machine;
  const CddDrive& cdd = m->cd_hardware.cdd;
  const uint64_t total = cd.cdd_log_count;
  qa_reply(qa, ",\"cdd_submissions\":{\"total\":%llu,\"pending_packet\":\"", static_cast<ull>(total));
  write_packet(qa, cdd.latched_command);
  qa_reply(qa, "%s", "\",\"tx_packet\":\"");
  write_packet(qa, cdd.command_nibbles);
  qa_reply(qa, "%s", "\",\"events\":[");
  // The log is a ring of 64 entries while the count keeps the full total, so at most the newest 64
  // can be shown.
  const uint64_t shown = total < 64 ? total : 64;
  // Walks from oldest to newest. With a total of 70, n runs from 6 to 69, which reads slots 6 to
  // 63 and then 0 to 5.
  for (uint64_t n = total - shown; n < total; ++n) {
    const CddCommandLogEntry& e = cd.cdd_log[n % 64];
    // The first entry is recognised by the loop's starting number, not by 0, because n starts
    // above 0 once the ring has wrapped.
    qa_reply(qa, "%s{\"clock\":%llu,\"deadline\":%llu,\"pc\":\"%06X\",\"status\":%u,\"lba\":%d,\"packet\":\"",
             n == total - shown ? "" : ",", static_cast<ull>(e.clock), static_cast<ull>(e.deadline), e.pc & k24,
             e.status, e.lba);
    write_packet(qa, e.packet);
    qa_reply(qa, "%s", "\"}");
  }
  qa_reply(qa, "%s", "]}");
}

}  // namespace

// Writes one named member with no comma on either side; the caller supplies the separators and the
// enclosing braces.
void qa_write_cpu_json(QaControl* qa, const char* name, const CpuContext* cpu) {
  qa_reply(qa, "\"%s\":{\"pc\":\"%06X\",\"sr\":\"%04X\",\"d\":[", name, cpu->pc & k24, static_cast<unsigned>(cpu->sr));
  write_elements(qa, "\"%08X\"", cpu->d, 8);
  qa_reply(qa, "%s", "],\"a\":[");
  write_elements(qa, "\"%08X\"", cpu->a, 8);
  qa_reply(qa,
           "],\"stopped\":%s,\"irq_pins\":%u,\"fault\":%s,\"fault_address\":\"%06X\",\"fault_opcode\":\"%04X\","
           "\"exception_vector\":%u}",
           json_bool(cpu->stopped), cpu->irq_pins, json_bool(cpu->fault), cpu->fault_address & k24,
           static_cast<unsigned>(cpu->opcode), cpu->exception_vector);
}

void qa_write_inspect_json(QaControl* qa, char** words) {
  // Passing null to strtok_r continues the split the caller began. This check comes before any
  // piece of the snapshot is queued, so a refusal is a complete reply line by itself.
  if (words && strtok_r(nullptr, " \t\r", words)) {
    qa_reply(qa, "%s", "{\"ok\":false,\"error\":\"inspect takes no arguments\"}\n");
    return;
  }
  const Machine* m = qa->machine;
  const CdMachine& cd = m->cd_machine;
  qa_reply(qa, "{\"ok\":true,\"frames\":%llu,\"bus_clock\":%llu,\"device_clock\":%llu,\"cpus\":{",
           static_cast<ull>(m->frame_counter), static_cast<ull>(m->genesis_time), static_cast<ull>(cd.hardware_time));
  qa_write_cpu_json(qa, "main", &cd.main_context);
  qa_reply(qa, "%s", ",");
  qa_write_cpu_json(qa, "sub", &cd.sub_context);
  qa_reply(qa, "%s", "}");
  // From here the order of calls is fixed: several writers leave a bracket open for the next one
  // to close, so moving or dropping one breaks the JSON.
  write_interrupts(qa, m);
  write_host_to_gate_array(qa, m);
  write_elements(qa, "\"%04X\"", m->cd_hardware.gate.commands, 8);
  write_cd_units(qa, m);
  write_cdd_submissions(qa, m);
  const Z80Context& z = m->z80;
  // Closes both the "z80" object and the whole reply. The newline belongs only in this last piece,
  // since it ends the reply line.
  qa_reply(qa,
           ",\"z80\":{\"pc\":\"%04X\",\"halted\":%s,\"iff1\":%s,\"iff2\":%s,\"interrupt_mode\":%u,"
           "\"irq_pending\":%u,\"in_step\":%u}}\n",
           static_cast<unsigned>(z.registers.pc), json_bool(z.registers.halted), json_bool(z.registers.iff1),
           json_bool(z.registers.iff2), z.registers.interrupt_mode, z.irq_pending, z.in_step);
}
