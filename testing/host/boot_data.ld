/* Added to the default script of a host test program that runs boot code:
   the boot code's initialised and zero-initialised data (the extractor's,
   the EFI stub's and the confidential-guest support's, and the host's
   stand-in for the stub's 32-bit entry state) gathered in one range, so
   that a fixture can put every byte of it back as the program file holds
   it.  Placed before .data so that these patterns match first. */
SECTIONS
{
  .boot_code_data : ALIGN(64)
  {
    boot_code_data_start = .;
    *libextractor_host.a:*(.data .bss COMMON)
    *libtavik_hw_fake.a:hw_fake_efi.cpp.o(.data .bss COMMON)
    boot_code_data_end = .;
  }
}
INSERT BEFORE .data;
