; EXITQEMU.COM: ends the QEMU machine at once.  QEMU's isa-debug-exit
; device at port F4h turns the byte written there into its own exit status
; ((value << 1) | 1); the FreeDOS suite runs this as the last line of its
; batch file and reads the results from the disk images afterwards.
; Built with: nasm -f bin -o EXITQEMU.COM exitqemu.asm

bits 16
org 100h

        mov dx, 0F4h
        mov al, 0
        out dx, al
        mov ax, 4C00h                   ; without the device: end as a program
        int 21h
