/* The firmware state that the 32-bit entries save and the call thunk
   restores, as offsets into efi32_boot_state (assembly only). */
#define EFI32_GDTR          0	/* 10 bytes: a 32-bit sgdt fills six, the rest stay 0 */
#define EFI32_IDTR          10	/* 10 bytes, likewise */
#define EFI32_CS            20
#define EFI32_DS            22
#define EFI32_ESP           24
#define EFI32_HANDLE        28
#define EFI32_SYSTAB        32
#define EFI32_BOOT_PARAMS   36	/* 0: started as a PE application */
#define EFI32_FIRMWARE_64   40	/* efi_firmware_64bit */
#define EFI32_STATE_SIZE    41

#define MSR_EFER            0xc0000080
#define EFER_LME            8
#define CR0_PG              31
#define CR4_PAE             5
#define SEL_CODE64          0x10
