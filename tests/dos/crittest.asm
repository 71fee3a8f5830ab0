; CRITTEST.COM: QD.COM's critical-error handler (platform/dos/critical.asm,
; linked in) against a real kernel.  It installs the handler as QD.COM does
; and makes calls that meet critical errors: on B:, a drive without a disk,
; and on A:, a write-protected floppy, through a file-control-block service
; and through a handle or path service each.  For each it prints a line:
; the service, the drive, what the program got back (AL for the FCB
; services, which report a failure with AL = FFh; the carry flag for the
; others) and whether the handler was called.  A handler that let DOS ask
; would hang the run instead.
; Built with: nasm -f elf32 crittest.asm, linked with critical.o at 100h.

bits 16
cpu 386

extern criticalErrorEntry, criticalErrorSeen
; What the Ctrl-Break handler beside it needs; this program never installs it.
global dosBreak, __data_para
__data_para equ 0

section .text

global _start
_start:
        mov ax, 2524h
        mov dx, criticalErrorEntry
        int 21h

        mov byte [fcb], 2               ; B:
        mov ah, 0Fh                     ; open a file through an FCB
        mov si, fcbOpenB
        call fcbCall
        mov ah, 3Bh                     ; change directory
        mov dx, rootB
        mov si, chdirB
        call handleCall

        mov byte [fcb], 1               ; A:
        mov ah, 16h                     ; create a file through an FCB
        mov si, fcbCreateA
        call fcbCall
        mov ah, 39h                     ; make a directory
        mov dx, dirA
        mov si, mkdirA
        call handleCall
        mov ah, 3Ch                     ; create a file
        xor cx, cx
        mov dx, fileA
        mov si, createA
        call handleCall

        mov ax, 4C00h
        int 21h

; AH = the service, SI = its label; prints "label AL=xx seen=n".
fcbCall:
        mov byte [cs:criticalErrorSeen], 0
        mov dx, fcb
        int 21h
        push ax
        call text
        mov si, alIs
        call text
        pop ax
        call hex
        jmp seen

; AH = the service, DX = its path, SI = its label; prints "label CF=n seen=n".
handleCall:
        mov byte [cs:criticalErrorSeen], 0
        int 21h
        setc bl
        push bx
        call text
        mov si, carryIs
        call text
        pop ax
        add al, '0'
        call char
seen:
        mov si, seenIs
        call text
        mov al, [cs:criticalErrorSeen]
        add al, '0'
        call char
        mov al, 13
        call char
        mov al, 10
        jmp char

text:                                   ; the NUL-ended text at SI
        lodsb
        test al, al
        jz .done
        call char
        jmp text
.done:
        ret

hex:                                    ; AL as two hex digits
        push ax
        shr al, 4
        call .digit
        pop ax
        and al, 0Fh
.digit:
        add al, '0'
        cmp al, '9'
        jbe char
        add al, 7
char:                                   ; AL to standard output
        push ax
        push bx
        push cx
        push dx
        mov [one], al
        mov ah, 40h
        mov bx, 1
        mov cx, 1
        mov dx, one
        int 21h
        pop dx
        pop cx
        pop bx
        pop ax
        ret

fcbOpenB: db "0Fh B:", 0
chdirB: db "3Bh B:", 0
fcbCreateA: db "16h A:", 0
mkdirA: db "39h A:", 0
createA: db "3Ch A:", 0
alIs: db " AL=", 0
carryIs: db " CF=", 0
seenIs: db " handler=", 0
rootB: db "B:\", 0
dirA: db "A:\NEWDIR", 0
fileA: db "A:\NEW.TXT", 0
one: db 0
dosBreak:
        o32 ret

fcb:    db 0, "CRITTEST", "TXT"
        times 37 - 12 db 0

section .note.GNU-stack noalloc noexec nowrite progbits
