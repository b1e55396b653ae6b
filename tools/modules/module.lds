/* Relocatable link of a module.  Gathers the compiler's subsections into
   the sections the module form names; everything else keeps its own name,
   and the finishing step refuses sections the form does not allow.  Every
   section starts at 0: the loader places each one on its own. */
SECTIONS
{
    .gnu.linkonce.this_module 0 : { *(.gnu.linkonce.this_module) }
    .text 0 : { *(.text .text.hot .text.hot.*) }
    .text.unlikely 0 : { *(.text.unlikely .text.unlikely.*) }
    .rodata 0 : { *(.rodata .rodata.cst*) }
    .data 0 : { *(.data) }
    .bss 0 : { *(.bss) }
}
