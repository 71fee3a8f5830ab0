/* Lays out a .COM program in two segments.
 *
 * The code segment is the PSP's: DOS loads the file at offset 100h, so the
 * text starts there (the resident part of a companion first, then the
 * start-up, then the rest).  Constant and writable data, the BSS, the heap
 * and the stack form a second segment of their own that starts at the next
 * paragraph after the code; its offsets start at 0.  So code and data each
 * get 64 KB.  The start-up loads DS, ES and SS with that segment, which is
 * why every data address here is an offset from its start.
 *
 * The data segment is the whole 64 KB (heap and stack up to its end) unless
 * the program is linked with __stack_size defined: then it ends that many
 * bytes behind the BSS, and the program keeps only that much memory.  The
 * companion's installer does so, so that it fits in a small upper memory
 * block (LOADHIGH); it uses no heap. */
OUTPUT_FORMAT(elf32-i386)
ENTRY(_start)

SECTIONS
{
    . = 0x100;
    .text : {
        __resident_start = .;
        KEEP(*(.resident))
        __resident_end = .;
        KEEP(*(.startup))
        *(.text .text.*)
    }
    __text_end = .;
    __data_load = ALIGN(16);
    __data_para = __data_load / 16;

    /* The first bytes of the data segment are never handed out, so that no
     * object sits at the null pointer. */
    .data 0 : AT(__data_load) {
        LONG(0) LONG(0) LONG(0) LONG(0)
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
        *(.data .data.*)
        . = ALIGN(2);
    }
    __data_end = .;
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        __bss_end = .;
    }
    __image_end = __data_load + __data_end;
    __data_top = DEFINED(__stack_size) ? ALIGN(__bss_end + __stack_size, 16) : 0x10000;
    __data_paras = __data_top / 16;
    /* Leaves room above SP so that ESP never wraps to 10000h. */
    __stack_top = __data_top - 16;

    /DISCARD/ : {
        *(.comment) *(.note*) *(.eh_frame*) *(.fini_array*) *(.dtors*)
    }
}

/* A .COM file is at most 64 KB less the PSP, and its code must leave the
 * start of the data segment within reach. */
ASSERT(__text_end <= 0xFF00, "the code does not fit in one segment")
ASSERT(__image_end <= 0xFF00 + 0x100, "the .COM image is larger than 65280 bytes")
ASSERT(__bss_end <= 0xC000, "data and BSS leave too little room for heap and stack")
ASSERT(__data_top <= 0x10000, "data, BSS and stack do not fit in one segment")
