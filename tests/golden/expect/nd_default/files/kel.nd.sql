USE KEL
DECLARE @RUNID varchar(10)
DECLARE @Path varchar(100)

SET @RUNID = 'nd'
SET @Path = '$(ScriptDir)\'

execute Do_Import_Kel_Csv_File_Memory @Path, 'nd', 'memory1', 'memory', '1';
execute Do_Import_Kel_Csv_File @Path, 'nd', 'sbrk1', 'sbrk', '1';
execute Do_Import_Kel_Csv_File @Path, 'nd', 'queryevents1', 'queryevents', '1';
execute Do_Import_Kel_Csv_File @Path, 'nd', 'marker1', 'marker', '1';
execute Do_Import_Kel_Csv_File @Path, 'nd', 'freemem1', 'freemem', '1';
execute Do_Import_Kel_Csv_File @Path, 'nd', 'arena1', 'arena', '1';
execute Do_Import_Kel_Csv_File @Path, 'nd', 'arcs1', 'arcs', '1';
execute Do_Import_Kel_Csv_File @Path, 'nd', 'symbols1', 'symbols', '1';
execute Do_Import_Kel_Csv_File @Path, 'nd', 'flowdata1', 'flowdata', '1', '<<>>';
execute Do_Import_Kel_Csv_File @Path, 'nd', 'flow1', 'flow', '1';
