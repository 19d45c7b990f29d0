@A
1
@
@!if def(@A@)
@!if notequal(@A@ "1") (def(@B@))
no
@!else
yes
@!endif
@!else
skip
@!endif
