; FAKE24.COM: a resident program that makes drive B behave like a drive
; without a disk.  DOSBox never raises INT 24h itself, so this stands in for
; DOS: a change of directory (3Bh), a search (4Eh) or an FCB open or
; create (0Fh, 16h) on drive B builds the stack frame that DOS builds for a
; critical error and calls INT 24h, allowing no "fail".  A
; handler that unwinds as it should returns straight to the program with
; the call failed; one that returns here gets the call reported as a
; success, so that a broken handler shows.
; Built with: nasm -f bin -o FAKE24.COM fake24.asm

bits 16
org 100h

        jmp install
previous:
        dd 0
handler:
        cmp ah, 3Bh
        je .check
        cmp ah, 4Eh
        je .check
        cmp ah, 0Fh                     ; open and create through an FCB
        je .fcb
        cmp ah, 16h
        je .fcb
        jmp far [cs:previous]
.fcb:
        push ax
        push si
        mov si, dx
        mov al, [si]                    ; the FCB's drive: 0 = the current one, 1 = A
        add al, 'A' - 1
        cmp al, 'A' - 1
        jne .drive
        mov ah, 19h
        pushf
        call far [cs:previous]
        add al, 'A'
        jmp .drive
.check:
        push ax
        push si
        mov si, dx
        mov al, [si]
        and al, 0DFh
        cmp byte [si + 1], ':'
        je .drive
        mov ah, 19h                     ; no drive in the path: the current one
        pushf
        call far [cs:previous]
        add al, 'A'
.drive:
        cmp al, 'B'
        pop si
        pop ax
        je .critical
        jmp far [cs:previous]
.critical:
        push es                         ; the program's registers, as DOS
        push ds                         ; saves them on entry to INT 21h
        push bp
        push di
        push si
        push dx
        push cx
        push bx
        push ax
        mov ax, 1                       ; reading, drive B
        mov di, 2                       ; drive not ready
        int 24h
        pop ax                          ; the handler came back: no unwinding
        pop bx
        pop cx
        pop dx
        pop si
        pop di
        pop bp
        pop ds
        pop es
        push bp
        mov bp, sp
        and byte [bp + 6], 0FEh         ; carry clear: "success"
        pop bp
        iret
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
