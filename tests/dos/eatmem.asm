; EATMEM.COM n: a resident program that keeps so much conventional memory
; that n KB stay free for the programs started after it.  DOSBox always has
; 640 KB with more than 600 KB free; this makes it a machine with less.
; Without a number, or when less than n KB are free, it keeps only itself.
; Loaded high (LH) it keeps its upper memory block but n KB instead.
; EATMEM U gives back what the EATMEMs loaded before it keep in conventional
; memory, so that a test can make memory scarce for a while.
; Built with: nasm -f bin -o EATMEM.COM eatmem.asm

bits 16
org 100h

        xor bx, bx                      ; n, from the command tail
        mov si, 81h
.blank:
        lodsb
        cmp al, ' '
        je .blank
        cmp al, 'U'
        je release
        cmp al, 'u'
        je release
        jmp .first
.digit:
        lodsb
.first:
        sub al, '0'
        jb .parsed
        cmp al, 9
        ja .parsed
        imul bx, bx, 10
        xor ah, ah
        add bx, ax
        jmp .digit
.parsed:
        shl bx, 6                       ; KB -> paragraphs
        mov dx, [2]                     ; the first segment beyond our block
        mov ax, cs
        sub dx, ax                      ; our block, all that is free
        sub dx, bx                      ; less n KB: the paragraphs to keep
        jb .least
        cmp dx, (theEnd - $$ + 100h + 15) / 16
        jae .keep
.least:
        mov dx, (theEnd - $$ + 100h + 15) / 16
.keep:
        mov ax, 3100h
        int 21h

; Frees every block whose owner's block DOS named EATMEM, other than this
; program's own, and starts the walk again after each: freeing may join
; blocks.
release:
        mov ah, 52h
        int 21h
        mov ax, [es:bx-2]               ; the first control block
.block:
        mov es, ax
        mov dx, [es:1]                  ; the owner
        test dx, dx
        jz .next
        mov cx, cs
        cmp dx, cx
        je .next
        push es
        dec dx
        mov es, dx
        mov si, eatmemName
        mov di, 8
        mov cx, 6
        repe cmpsb
        pop es
        jne .next
        mov ax, es
        inc ax
        mov es, ax
        mov ah, 49h
        int 21h
        jmp release
.next:
        cmp byte [es:0], 'Z'
        je .done
        mov ax, es
        add ax, [es:3]
        inc ax
        jmp .block
.done:
        mov ax, 4C00h
        int 21h

eatmemName: db "EATMEM"
theEnd:
