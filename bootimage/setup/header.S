/* The fixed parts of the setup area: the boot sector (the image tool fills
   in the DOS and PE headers), the setup header whose jump at 0x200 enters
   the setup program, the .compat record at 0x4000 and the version string at
   0x4500.  The program itself lies between the header and 0x4000; its
   zero-initialised data follows the setup area in memory. */
	.code16
	.section .setup_head, "a"
	.ascii "MZ"
	.org 0x1f1, 0xff
	/* setup_header: fixed values here, build values patched by the tool. */
hdr:
setup_sects:	.byte 39
root_flags:	.word 1
syssize:	.long 0
ram_size:	.word 0
vid_mode:	.word 0xffff
root_dev:	.word 0
boot_flag:	.word 0xaa55
	.org 0x200
jump:		.byte 0xeb, setup_start - . - 1
header:		.ascii "HdrS"
version:	.word 0x020f
realmode_swtch:	.long 0
start_sys_seg:	.word 0x1000
kernel_version:	.word version_string - 0x200
type_of_loader:	.byte 0
	.globl setup_hdr_loadflags
setup_hdr_loadflags:
loadflags:	.byte 0x01
setup_move_size: .word 0x8000
code32_start:	.long 0x100000
ramdisk_image:	.long 0
ramdisk_size:	.long 0
bootsect_kludge: .long 0
	.globl setup_hdr_heap_end_ptr
setup_hdr_heap_end_ptr:
heap_end_ptr:	.word 0x5c00
ext_loader_ver:	.byte 0
ext_loader_type: .byte 0
cmd_line_ptr:	.long 0
initrd_addr_max: .long 0x7fffffff
kernel_alignment: .long 0x1000000
relocatable_kernel: .byte 1
min_alignment:	.byte 21
xloadflags:	.word 0x7f
cmdline_size:	.long 0x7ff
hardware_subarch: .long 0
hardware_subarch_data: .quad 0
payload_offset:	.long 0
payload_length:	.long 0
setup_data:	.quad 0
pref_address:	.quad 0x1000000
init_size:	.long 0
handover_offset: .long 0
kernel_info_offset: .long 0
	.org 0x26c

	.section .setup_tail, "a"
compat_record:
	.byte 1, 8
	.word 0x014c
	.long 0
	.byte 0

	.org 0x500
	/* The image tool writes it: the carried kernel's name with the build's
	   builder, number and date, which only the finished image knows. */
version_string:
	.byte 0

	.org 0x1000, 0

	.section .note.GNU-stack, "", @progbits
