/*
 * Works on the firmware's PCI devices in two ways: copying their option ROMs into setup_data
 * records, and stopping DMA before the firmware is left. Both probe for the size of the handle
 * list, fill it, turn each handle into its PCI I/O interface and free the list at the end. A
 * device that fails a lookup or a read is skipped, and the rest are still handled. The DMA stop
 * disconnects drivers first and turns to the bridges in a second pass.
 */
#include "efi_stub/pci.h"

#include "efi_stub/efi_call.h"
#include "efi_stub/memory_table.h"
#include "efi_stub/handles.h"
#include "efi_stub/messages.h"
#include "efi_stub/protocols.h"
#include "extractor/memory.h"

namespace {

// Any failure becomes 0, which the loops below take as a device to skip.
u64 pci_io_of(u64 handle) {
    u64 pci = 0;
    if (efi_bs_call(EFI_MEMBER(handle_protocol), efi_arg(handle), efi_arg(&EFI_PCI_IO_PROTOCOL_GUID), efi_out(&pci)) !=
        EFI_SUCCESS)
        return 0;
    return pci;
}

// Width and count are fixed at one 16-bit word, so value needs room for just that.
efi_status_t config_read(u64 pci, u32 offset, u16* value) {
    return efi_protocol_call<efi_pci_io_protocol_t>(pci, EFI_MEMBER(pci_read), efi_arg(EFI_PCI_IO_WIDTH_UINT16),
                                                    efi_arg(offset), efi_arg(1), efi_arg(value));
}

efi_status_t config_write(u64 pci, u32 offset, u16* value) {
    return efi_protocol_call<efi_pci_io_protocol_t>(pci, EFI_MEMBER(pci_write), efi_arg(EFI_PCI_IO_WIDTH_UINT16),
                                                    efi_arg(offset), efi_arg(1), efi_arg(value));
}

efi_status_t location(u64 pci, u64* segment, u64* bus, u64* device, u64* function) {
    return efi_protocol_call<efi_pci_io_protocol_t>(pci, EFI_MEMBER(get_location), efi_out(segment), efi_out(bus),
                                                    efi_out(device), efi_out(function));
}

void alloc_failed() { efi_log_printf(EFI_ERROR "Failed to allocate memory for 'pci_handle'\n"); }

// The record for the ROM of one device, or 0.
u64 rom_record(u64 pci) {
    const u64 size = efi_table_read<efi_pci_io_protocol_t>(pci, EFI_MEMBER(rom_size));
    const u64 image = efi_table_read<efi_pci_io_protocol_t>(pci, EFI_MEMBER(rom_image));
    // Besides dropping devices without a ROM, the 16 MiB limit keeps the allocation size from
    // wrapping and lets len below fit its 32 bits.
    if (size == 0 || size > PCI_ROM_MAX_SIZE || !image) return 0;
    u64 at = 0;
    if (efi_bs_call(EFI_MEMBER(allocate_pool), efi_arg(EFI_LOADER_DATA), efi_arg(sizeof(pci_setup_rom) + size),
                    efi_out(&at)) != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "Failed to allocate memory for 'rom'\n");
        return 0;
    }
    auto* rom = hw::phys<pci_setup_rom>(at);
    // Only the header is cleared, as the image fills the rest. The zeroed next field lets
    // append_setup_data make this record the end of the list.
    memset(rom, 0, sizeof *rom);
    rom->data.type = SETUP_KIND_PCI_ROM;
    // len counts what follows the setup_data header: for a ROM of 0x8000 bytes, 0x8000 plus the
    // remaining fields of pci_setup_rom. pcilen counts the image alone.
    rom->data.len = static_cast<u32>(size + sizeof *rom - sizeof rom->data);
    rom->pcilen = size;
    u16 vendor = 0, devid = 0;
    u64 segment, bus, device, function;
    const char* error = nullptr;
    if (config_read(pci, PCI_VENDOR_ID, &vendor) != EFI_SUCCESS)
        error = "Failed to read rom->vendor\n";
    else if (config_read(pci, PCI_DEVICE_ID, &devid) != EFI_SUCCESS)
        error = "Failed to read rom->devid\n";
    if (error) efi_log_printf(EFI_ERROR "%s", error);
    // The record is not linked yet, so on failure it can simply be freed. A failed location call
    // does this without a message.
    if (error || location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) {
        efi_bs_call(EFI_MEMBER(free_pool), efi_arg(at));
        return 0;
    }
    rom->vendor = vendor;
    rom->devid = devid;
    rom->segment = segment;
    rom->bus = bus;
    rom->device = device;
    rom->function = function;
    memcpy(rom->romdata, hw::phys<const void>(image), size);
    return at;
}

}  // namespace

void efi_collect_pci_roms(boot_params* bp) {
    u64 size = 0;
    efi_handle_list handles{};
    efi_status_t status = efi_probe_handles(EFI_PCI_IO_PROTOCOL_GUID, &size);
    // The probe passes no buffer, so EFI_BUFFER_TOO_SMALL is the answer that says there are
    // handles to fetch. On EFI_SUCCESS the list stays empty and the loop does nothing.
    if (status == EFI_BUFFER_TOO_SMALL) {
        bool allocation_failed;
        status = efi_fill_handles(EFI_PCI_IO_PROTOCOL_GUID, size, &handles, &allocation_failed);
        if (allocation_failed) alloc_failed();
    }
    if (status != EFI_SUCCESS) return;
    for (u64 i = 0; i < handles.count; i++) {
        const u64 pci = pci_io_of(efi_handle_at(handles, i));
        if (!pci) continue;
        if (u64 record = rom_record(pci)) append_setup_data(bp, record);
    }
    efi_free_handles(&handles);
}

efi_status_t efi_stop_pci_bus_masters() {
    u64 size = 0;
    efi_status_t status = efi_probe_handles(EFI_PCI_IO_PROTOCOL_GUID, &size);
    // No PCI I/O handles means nothing to stop. EFI_NOT_FOUND is still returned as it is, so the
    // caller has to tell it from a real failure.
    if (status == EFI_NOT_FOUND || status == EFI_SUCCESS) return status;
    efi_handle_list handles{};
    bool allocation_failed = false;
    if (status == EFI_BUFFER_TOO_SMALL) status = efi_fill_handles(EFI_PCI_IO_PROTOCOL_GUID, size, &handles, &allocation_failed);
    if (allocation_failed) {
        alloc_failed();
        return status;
    }
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "Failed to locate PCI I/O handles'\n");
        return status;
    }

    // Drivers off bus 0 let go of their devices, displays excepted.
    for (u64 i = 0; i < handles.count; i++) {
        const u64 handle = efi_handle_at(handles, i);
        const u64 pci = pci_io_of(handle);
        u64 segment, bus, device, function;
        u16 class_code;
        // The order of the tests matters: bus is looked at only after location has filled it, and
        // class_code only after a successful read.
        if (!pci || location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0 ||
            config_read(pci, PCI_CLASS_DEVICE, &class_code) != EFI_SUCCESS || class_code == PCI_CLASS_DISPLAY_VGA)
            continue;
        // The two zeros ask for all drivers and all children of the handle. The result is ignored,
        // so a driver that will not let go does not keep the others, or the bridges below, from
        // being handled.
        efi_bs_call(EFI_MEMBER(disconnect_controller), efi_arg(handle), efi_arg(0), efi_arg(0));
    }
    // Bridges, on every bus, stop forwarding their devices' DMA.
    for (u64 i = 0; i < handles.count; i++) {
        const u64 pci = pci_io_of(efi_handle_at(handles, i));
        u16 class_code, command;
        // Bridges whose master bit is already clear are left unwritten.
        if (!pci || config_read(pci, PCI_CLASS_DEVICE, &class_code) != EFI_SUCCESS ||
            class_code != PCI_CLASS_BRIDGE_PCI || config_read(pci, PCI_COMMAND, &command) != EFI_SUCCESS ||
            !(command & PCI_COMMAND_MASTER))
            continue;
        // Only the master bit goes: a command word of 0x0007 becomes 0x0003, and I/O and memory
        // decoding stay on.
        command &= ~PCI_COMMAND_MASTER;
        // A failed write is only logged; the remaining bridges are still tried and the function
        // returns EFI_SUCCESS.
        if (config_write(pci, PCI_COMMAND, &command) != EFI_SUCCESS)
            efi_log_printf(EFI_ERROR "Failed to disable PCI busmastering\n");
    }
    efi_free_handles(&handles);
    return EFI_SUCCESS;
}
