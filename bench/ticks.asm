; TICKS.COM: prints the BIOS tick count (0040:006C, 18.2 ticks a second
; since midnight) as a decimal number and a line end.  bench/dos_bench.sh
; reads it before and after a command to time the command inside DOS.
; Built with: nasm -f bin -o TICKS.COM ticks.asm

bits 16
cpu 386
org 100h

        push ds
        push 40h
        pop ds
        mov eax, [6Ch]
        pop ds
        mov di, digits + 10
        mov ebx, 10
.next:
        xor edx, edx
        div ebx
        add dl, '0'
        dec di
        mov [di], dl
        test eax, eax
        jnz .next
        mov dx, di
        mov cx, digits + 12
        sub cx, di
        mov bx, 1
        mov ah, 40h
        int 21h
        mov ax, 4C00h
        int 21h

digits: times 10 db 0
        db 13, 10
