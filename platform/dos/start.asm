; Start-up of a .COM program built from 32-bit-prefixed C++ code.
;
; On entry DOS has set CS = DS = ES = SS = the PSP.  The code stays in that
; segment; the data lives in its own segment behind the code (see link.ld).
; This checks for a 386 and for the data segment's memory behind the code
; (64 KB, or less for a program linked with a small stack: link.ld), gives
; the memory beyond that back to DOS, zeroes the BSS, copies the command tail out of the PSP into it before
; anything can use the disk transfer area at 80h, switches DS, ES and SS to the
; data segment, runs the constructors and calls dosMain, whose result is the
; exit code.

bits 16
cpu 386

extern __data_para, __data_paras, __stack_top, __bss_start, __bss_end
extern __init_array_start, __init_array_end
extern dosMain, commandTail, dosPspSegment

global _start

section .startup progbits alloc exec nowrite align=1

_start:
        cld
        ; The code needs a 386.  An 8086 keeps flag bits 12-15 set, a 286 in
        ; real mode keeps them clear; only a 386 or later lets them change.
        pushf
        pop bx
        mov ax, bx
        and ax, 0FFFh
        push ax
        popf
        pushf
        pop ax
        and ax, 0F000h
        cmp ax, 0F000h
        je .no386
        or bx, 7000h
        push bx
        popf
        pushf
        pop ax
        test ax, 7000h
        jz .no386
        and bx, 8FFFh
        push bx
        popf

        mov ax, cs
        add ax, __data_para             ; the data segment
        mov dx, ax
        add dx, __data_paras
        jc .noMemory
        cmp dx, [2]                     ; first segment beyond our memory block
        ja .noMemory
        ; A .COM program is given all the memory there is.  Keeping only the
        ; code and the data segment leaves the rest to 48h, where the entry
        ; store takes its block (entries.cpp).
        push ax
        mov bx, dx
        mov ax, cs
        sub bx, ax                      ; paragraphs from the PSP to the end of data
        mov ah, 4Ah                     ; ES = the PSP
        int 21h
        pop ax

        mov es, ax
        mov di, __bss_start
        mov cx, __bss_end
        sub cx, di
        xor al, al
        rep stosb

        mov si, 80h                     ; the tail: length byte and text
        mov di, commandTail
        mov cx, 128
        rep movsb

        mov bx, cs
        mov ax, es
        cli
        mov ds, ax
        mov ss, ax
        mov esp, __stack_top
        sti
        mov [dosPspSegment], bx
        xor ebp, ebp

        mov si, __init_array_start
.constructors:
        cmp si, __init_array_end
        jae .run
        mov eax, [si]
        push si
        o32 call eax
        pop si
        add si, 4
        jmp .constructors
.run:
        call dword dosMain
        mov ah, 4Ch
        int 21h

.no386:
        mov cx, no386Text.end - no386Text
        mov dx, no386Text
        jmp .fail
.noMemory:
        mov cx, noMemoryText.end - noMemoryText
        mov dx, noMemoryText
.fail:                                  ; standard error, exit code 8
        mov ah, 40h
        mov bx, 2
        int 21h
        mov ax, 4C08h
        int 21h

noMemoryText: db "Not enough memory.", 13, 10
.end:
no386Text: db "This program needs a 386 or later.", 13, 10
.end:

section .note.GNU-stack noalloc noexec nowrite progbits
