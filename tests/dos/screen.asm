; SCREEN.COM: writes the text on the screen to standard output, so that a
; test can see what a program wrote to the console itself (standard error,
; or standard output left to the screen): the rows from the top down to the
; cursor's, each without its trailing blanks and ended by CR LF, the row
; that the cursor stands at the start of left out.
; SCREEN C clears the screen and puts the cursor at the top left first, so
; that what follows starts on a clean screen.
; Built with: nasm -f bin -o SCREEN.COM screen.asm

bits 16
org 100h

        mov ah, 0Fh                     ; AH: columns, AL: mode, BH: page
        int 10h
        mov [columns], ah
        mov [page], bh
        mov word [video], 0B800h
        cmp al, 7
        jne .colour
        mov word [video], 0B000h
.colour:
        mov si, 81h
.blank:
        lodsb
        cmp al, ' '
        je .blank
        and al, 0DFh
        cmp al, 'C'
        jne dump

        push es                         ; the last row, from the BIOS data
        push 40h
        pop es
        mov dh, [es:84h]
        pop es
        test dh, dh
        jnz .rows
        mov dh, 24
.rows:
        mov ax, 0600h                   ; clear the whole screen
        mov bh, 07h
        xor cx, cx
        mov dl, [columns]
        dec dl
        int 10h
        mov ah, 02h                     ; cursor to the top left
        mov bh, [page]
        xor dx, dx
        int 10h
        jmp exit

dump:
        mov ah, 03h                     ; DH: the cursor's row, DL: its column
        mov bh, [page]
        int 10h
        mov bl, dh
        test dl, dl
        jz .counted
        inc bl
.counted:
        mov [rows], bl
        push 40h
        pop es
        mov si, [es:4Eh]                ; the page's offset in video memory
        mov es, [video]
.row:
        cmp byte [rows], 0
        je exit
        dec byte [rows]
        mov di, line
        xor cx, cx
        mov cl, [columns]
.char:
        mov al, [es:si]
        add si, 2
        mov [di], al
        inc di
        loop .char
.trim:                                  ; back over blanks and NULs
        cmp di, line
        je .write
        cmp byte [di - 1], ' '
        je .back
        cmp byte [di - 1], 0
        jne .write
.back:
        dec di
        jmp .trim
.write:
        mov word [di], 0A0Dh
        add di, 2
        mov cx, di
        sub cx, line
        mov dx, line
        mov bx, 1
        mov ah, 40h
        int 21h
        jmp .row

exit:
        mov ax, 4C00h
        int 21h

columns: db 0
page: db 0
rows: db 0
video: dw 0
line: times 134 db 0
