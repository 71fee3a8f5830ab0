; FAKELFN.COM: a resident program that gives every drive the long-name
; services of Windows 95 on top of the classic ones, for names that are
; 8.3 names already.  DOSBox has none, so this lets the long-name paths of
; QD.COM run there: 71A0h says the drive has them, 713Bh and 7139h are 3Bh
; and 39h, and 7160h is 60h (the full path, which for 8.3 names is both
; the short and the long form) for a path that exists.
; Built with: nasm -f bin -o FAKELFN.COM fakelfn.asm

bits 16
org 100h

        jmp install
previous:
        dd 0
handler:
        cmp ax, 71A0h
        je .volume
        cmp ax, 713Bh
        je .chdir
        cmp ax, 7139h
        je .mkdir
        cmp ax, 7160h
        je .fullPath
        jmp far [cs:previous]
.volume:
        mov bx, 4000h                   ; long names supported
        mov cx, 255
        mov dx, 260
        clc
        retf 2
.chdir:
        mov ah, 3Bh
        jmp .classic
.mkdir:
        mov ah, 39h
        jmp .classic
.classic:                               ; the classic call, its flags returned
        pushf
        call far [cs:previous]
        retf 2
.fullPath:
        push ds
        push dx
        push cx
        mov ah, 60h
        pushf
        call far [cs:previous]
        jc .done
        ; Windows gives the full path of what exists only; a root always does.
        cmp byte [es:di + 3], 0
        je .found
        push es
        pop ds
        mov dx, di
        mov ax, 4300h
        pushf
        call far [cs:previous]
        jnc .found
        mov ax, 3                       ; path not found
        stc
        jmp .done
.found:
        clc
.done:
        pop cx
        pop dx
        pop ds
        retf 2
install:
        mov ax, 3521h
        int 21h
        mov [previous], bx
        mov [previous + 2], es
        mov ax, 2521h
        mov dx, handler
        int 21h
        mov dx, (install - $$ + 100h + 15) >> 4
        mov ax, 3100h
        int 21h
