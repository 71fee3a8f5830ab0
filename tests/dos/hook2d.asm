; HOOK2D.COM: a resident program that hooks INT 2Dh and passes every call
; on, so that a companion loaded before it can no longer unhook itself.
; Built with: nasm -f bin -o HOOK2D.COM hook2d.asm

bits 16
org 100h

        jmp install
previous:
        dd 0
handler:
        jmp far [cs:previous]
install:
        mov ax, 352Dh
        int 21h
        mov [previous], bx
        mov [previous + 2], es
        mov ax, 252Dh
        mov dx, handler
        int 21h
        mov dx, (install - $$ + 100h + 15) >> 4
        mov ax, 3100h
        int 21h
