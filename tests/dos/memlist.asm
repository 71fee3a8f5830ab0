; MEMLIST.COM: lists DOS's memory blocks, the upper memory blocks included,
; one a line: the block's segment (behind its control block), the owner's
; PSP (0000: free), its size in paragraphs, and the name that DOS gave the
; owner's block, all in hexadecimal but the name:
;     1A2B 1A2B 002F QDRES
; The upper memory blocks are linked into the chain for the walk and the
; link is put back as it was.
; Built with: nasm -f bin -o MEMLIST.COM memlist.asm

bits 16
org 100h

        mov ax, 5802h                   ; the UMB link state in AL
        int 21h
        jc .noLink
        mov [linked], al
        mov ax, 5803h
        mov bx, 1
        int 21h
.noLink:
        mov ah, 52h                     ; ES:BX-2: the first control block
        int 21h
        mov ax, [es:bx-2]
.block:
        mov es, ax
        mov dx, ax
        inc dx
        call hex                        ; the block's segment
        mov dx, [es:1]
        call hex                        ; the owner
        mov dx, [es:3]
        call hex                        ; the size
        ; The owner's name: in the control block of the owner's own block.
        mov dx, [es:1]
        test dx, dx
        jz .endLine
        push es
        dec dx
        mov es, dx
        mov si, 8
.name:
        mov dl, [es:si]
        cmp dl, ' '
        jbe .nameDone
        cmp dl, 7Eh
        ja .nameDone
        call char
        inc si
        cmp si, 16
        jb .name
.nameDone:
        pop es
.endLine:
        mov dl, 13
        call char
        mov dl, 10
        call char
        cmp byte [es:0], 'Z'
        je .done
        mov ax, es
        add ax, [es:3]
        inc ax
        jmp .block
.done:
        cmp byte [linked], 0FFh
        je .exit
        mov ax, 5803h
        xor bh, bh
        mov bl, [linked]
        int 21h
.exit:
        mov ax, 4C00h
        int 21h

; DX in four hexadecimal digits and a blank.
hex:
        mov cx, 4
.digit:
        rol dx, 4
        push dx
        and dl, 0Fh
        add dl, '0'
        cmp dl, '9'
        jbe .out
        add dl, 'A' - '0' - 10
.out:
        call char
        pop dx
        loop .digit
        mov dl, ' '
        ; falls through

; DL to standard output.
char:
        push ax
        mov ah, 02h
        int 21h
        pop ax
        ret

linked: db 0FFh
