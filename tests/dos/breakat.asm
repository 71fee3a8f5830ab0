; BREAKAT.COM fn n [F]: a resident program that plays a user who presses
; Ctrl-Break at a chosen moment, or with F a disk that fails then.  At the
; n-th INT 21h call of function fn (hexadecimal) that a program started
; after it makes, it raises INT 23h before the call, as DOS does when it
; has seen Ctrl-C there; when the handler returns, the call goes on.  With
; F the call meets a critical error instead: INT 24h is called as DOS calls
; it from inside a service, with "fail" allowed, and once the handler has
; answered the call returns failed (carry set, AX = 1Fh, general failure),
; as DOS returns it after a "fail".  It fires once.  The calls of the
; command interpreter that started it (the batch file's own) and its own do
; not count, so the count is the next program's.
; Built with: nasm -f bin -o BREAKAT.COM breakat.asm

bits 16
org 100h

        jmp install
previous:
        dd 0
shellPsp:
        dw 0
function:
        db 0
remaining:
        dw 0
failing:
        db 0                            ; 1: a critical error instead of Ctrl-Break

handler:
        cmp word [cs:remaining], 0
        je .chain
        cmp ah, [cs:function]
        jne .chain
        push ax
        push bx
        mov ah, 62h                     ; the current program's PSP in BX
        pushf
        call far [cs:previous]
        cmp bx, [cs:shellPsp]
        je .notCounted
        mov ax, cs
        cmp bx, ax
        je .notCounted
        dec word [cs:remaining]
        jnz .notCounted
        pop bx
        pop ax
        cmp byte [cs:failing], 0
        jne .critical
        int 23h
        jmp .chain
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
        mov ax, 0800h                   ; reading, drive A, "fail" allowed
        mov di, 0Ch                     ; general failure
        int 24h
        pop ax
        pop bx
        pop cx
        pop dx
        pop si
        pop di
        pop bp
        pop ds
        pop es
        mov ax, 1Fh
        push bp
        mov bp, sp
        or byte [bp + 6], 01h           ; carry set: the call failed
        pop bp
        iret
.notCounted:
        pop bx
        pop ax
.chain:
        jmp far [cs:previous]

install:
        mov si, 81h
        call skipBlanks
.hex:
        lodsb
        mov ah, al
        sub al, '0'
        cmp al, 9
        jbe .hexDigit
        mov al, ah
        or al, 20h
        sub al, 'a' - 10
        cmp al, 10
        jb .hexDone
        cmp al, 15
        ja .hexDone
.hexDigit:
        shl byte [function], 4
        or [function], al
        jmp .hex
.hexDone:
        dec si
        call skipBlanks
        xor bx, bx
.decimal:
        lodsb
        sub al, '0'
        jb .decimalDone
        cmp al, 9
        ja .decimalDone
        imul bx, bx, 10
        xor ah, ah
        add bx, ax
        jmp .decimal
.decimalDone:
        mov [remaining], bx
        dec si
        call skipBlanks
        lodsb
        or al, 20h
        cmp al, 'f'
        jne .mode
        mov byte [failing], 1
.mode:
        mov ax, [16h]                   ; the parent: the command interpreter
        mov [shellPsp], ax

        mov ax, 3521h
        int 21h
        mov [previous], bx
        mov [previous + 2], es
        mov dx, handler
        mov ax, 2521h
        int 21h
        mov dx, (install - $$ + 100h + 15) / 16
        mov ax, 3100h
        int 21h

skipBlanks:
        cmp byte [si], ' '
        jne .done
        inc si
        jmp skipBlanks
.done:
        ret
