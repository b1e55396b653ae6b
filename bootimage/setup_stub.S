/* The setup area of the image: the boot sector with the PE headers (filled
   by the image tool), the setup header, and in place of the real-mode setup
   program a short one that says it is missing and halts.  Loaders that
   enter the 32-bit or 64-bit entry never run it.  Assembled as a flat
   0x5000-byte block. */
	.code16
	.section .setup, "ax"
	.globl setup_start
setup_start:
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
jump:		.byte 0xeb, setup_code - 0x202
header:		.ascii "HdrS"
version:	.word 0x020f
realmode_swtch:	.long 0
start_sys_seg:	.word 0x1000
kernel_version:	.word version_string - 0x200
type_of_loader:	.byte 0
loadflags:	.byte 0x01
setup_move_size: .word 0x8000
code32_start:	.long 0x100000
ramdisk_image:	.long 0
ramdisk_size:	.long 0
bootsect_kludge: .long 0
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
setup_code:
	/* Loaders enter with CS = base + 0x20 and IP = 0. */
	movw %cs, %ax
	subw $0x20, %ax
	movw %ax, %ds
	cld
	movw $missing_text, %si
1:	lodsb
	testb %al, %al
	jz 3f
	movb %al, %bl
	movb $0x0e, %ah
	movw $0x0007, %bx
	int $0x10
	/* The same on COM1, with a bounded wait for the transmitter. */
	movb -1(%si), %al
	movw $0x3fd, %dx
	movw $0xffff, %cx
2:	inb %dx, %al
	testb $0x20, %al
	loopz 2b
	movb -1(%si), %al
	movw $0x3f8, %dx
	outb %al, %dx
	jmp 1b
3:	cli
4:	hlt
	jmp 4b
missing_text:
	.asciz "\r\nThis image has no real-mode setup program yet: start it through its 32-bit or 64-bit entry.\r\n"

	.org 0x4000
compat_record:
	.byte 1, 8
	.word 0x014c
	.long 0
	.byte 0

	.org 0x4500
version_string:
	.asciz "tavik probe-payload (quarolx7) x86_64 (builder@tavik) #1 SMP PREEMPT_DYNAMIC"

	.org 0x5000, 0
