; The resident part of QDRES.COM: what stays in memory after the installer
; (qdres.cpp) has gone.  It lies directly behind the PSP, so keeping the
; paragraphs up to residentEnd keeps exactly this.
;
; It answers on INT 2Dh, the alternate multiplex interrupt: on its own
; multiplex number the installation check (00h) with the signature, the
; list of hooked interrupts (04h), and the block query (10h) with the
; segment and offsets of the file-name field, the history area and the
; preserved-stack area; every other number goes on to the previous handler.
; The handler starts with an interrupt-sharing header, so other programs
; can find the previous handler in it.

bits 16
cpu 386

extern _start
global qdresHandler, qdresMux, qdresName, qdresHistory, qdresStack

; COMPANION_SIGNATURE, COMPANION_NAME_SIZE and COMPANION_LIST_SIZE: the
; build writes them from include/companion.h and platform_limits.h
; (limits/), the places they are set.
%include "companion.inc"

VERSION    equ 0100h

section .resident progbits alloc exec write align=1

        jmp _start                      ; the installer, discarded later

qdresSignature:
        db COMPANION_SIGNATURE
        db "Directory name, history and stack for QD", 0
qdresMux:
        db 0
hookList:
        db 2Dh
        dw qdresHandler

qdresName:
        times COMPANION_NAME_SIZE db 0
qdresHistory:
        times COMPANION_LIST_SIZE db 0  ; an empty list: one NUL
qdresStack:
        times COMPANION_LIST_SIZE db 0

qdresHandler:
        jmp short .start
.next:  dd 0                            ; the previous handler
        dw 424Bh                        ; interrupt-sharing signature
        db 0                            ; flags
        jmp short .reset
        times 7 db 0
.start:
        cmp ah, [cs:qdresMux]
        je .ours
        jmp far [cs:.next]
.ours:
        cmp al, 00h
        je .installCheck
        cmp al, 04h
        je .hooks
        cmp al, 10h
        je .block
        mov al, 0                       ; not implemented
        iret
.installCheck:
        mov al, 0FFh
        mov cx, VERSION
        mov dx, cs
        mov di, qdresSignature
        iret
.hooks:
        mov al, 04h
        mov dx, cs
        mov bx, hookList
        iret
.block:
        mov dx, cs
        mov ax, qdresName
        mov bx, qdresHistory
        mov cx, qdresStack
        iret
.reset:
        retf

section .note.GNU-stack noalloc noexec nowrite progbits
